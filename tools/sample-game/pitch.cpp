/*
 * A repeating timer drives the game: each tick moves the ball in field units, slows it, handles
 * goals and bounces, then asks for a repaint. Painting and mouse input both go through the same
 * fitted rectangle, one to turn field units into pixels and the other to turn a click back into
 * field units. The ball's position and velocity are the state they share, so a click only changes
 * the velocity and the next tick acts on it.
 */
#include "pitch.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

constexpr double fieldLength = 105.0;
constexpr double fieldWidth = 68.0;
constexpr double goalWidth = 7.32;
constexpr double ballRadius = 1.4;
constexpr double friction = 0.55; // share of speed kept per second

} // namespace

Pitch::Pitch(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(420, 300);
    setCursor(Qt::PointingHandCursor);
    kickOff(1);
    connect(&m_timer, &QTimer::timeout, this, &Pitch::step);
    m_timer.start(16);
    // Timeouts arrive only through the event loop, so the clock is already running when the first
    // step restarts it.
    m_clock.start();
}

void Pitch::kickOff(int direction)
{
    m_ball = {fieldLength / 2, fieldWidth / 2};
    m_velocity = {18.0 * direction, 7.0};
}

QRectF Pitch::field() const
{
    // Keep the pitch's proportions, with a margin for the goals and the scoreboard.
    const QRectF area = QRectF(rect()).adjusted(28, 56, -28, -20);
    // The smaller ratio makes both dimensions fit. At 760 by 500 the area is 704 by 424, giving
    // about 6.70 and 6.24, so height decides and the spare width is split by the centring below.
    const double scale = std::min(area.width() / fieldLength, area.height() / fieldWidth);
    const QSizeF size(fieldLength * scale, fieldWidth * scale);
    return QRectF(area.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

void Pitch::step()
{
    // Real elapsed time keeps the speed independent of timer jitter. The cap turns a two-second
    // stall into a 50 ms move, so the ball does not leap across the pitch.
    const double dt = std::min(m_clock.restart() / 1000.0, 0.05);
    m_ball += m_velocity * dt;
    // Raising to the power dt makes the slowdown independent of tick length: two half-second steps
    // leave 0.55 of the speed, just as one full second does.
    m_velocity *= std::pow(friction, dt);

    // The mouth runs from 30.34 to 37.66 across the width.
    const double goalTop = (fieldWidth - goalWidth) / 2;
    const bool inGoalMouth = m_ball.y() > goalTop && m_ball.y() < goalTop + goalWidth;
    if (m_ball.x() < 0 || m_ball.x() > fieldLength) {
        if (inGoalMouth) {
            const bool leftGoal = m_ball.x() < 0;
            // A ball over the left line counts for away, and the restart sends it right, away from
            // the goal just scored in.
            ++(leftGoal ? m_away : m_home);
            kickOff(leftGoal ? 1 : -1);
        } else {
            // Clamping puts the ball exactly on the line, which the strict tests above accept, so
            // the next tick does not reverse it again.
            m_ball.setX(std::clamp(m_ball.x(), 0.0, fieldLength));
            m_velocity.setX(-m_velocity.x() * 0.8);
        }
    }
    if (m_ball.y() < ballRadius || m_ball.y() > fieldWidth - ballRadius) {
        m_ball.setY(std::clamp(m_ball.y(), ballRadius, fieldWidth - ballRadius));
        m_velocity.setY(-m_velocity.y() * 0.8);
    }
    update();
}

void Pitch::mousePressEvent(QMouseEvent* event)
{
    const QRectF f = field();
    const double scale = f.width() / fieldLength;
    const QPointF target = (event->position() - f.topLeft()) / scale;
    const QPointF towards = target - m_ball;
    const double distance = std::hypot(towards.x(), towards.y());
    // Skips a click on the ball itself, where dividing by the distance would have no usable
    // direction. Otherwise the kick replaces the old velocity: 10 units away gives speed 22, and
    // the cap of 45 is reached from 33 units.
    if (distance > 0.01)
        m_velocity = towards / distance * std::min(45.0, 12.0 + distance);
}

void Pitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0x1d, 0x3b, 0x22));

    const QRectF f = field();
    const double s = f.width() / fieldLength;
    auto at = [&](double x, double y) { return f.topLeft() + QPointF(x * s, y * s); };

    // Mown stripes.
    for (int i = 0; i < 12; ++i) {
        const QRectF stripe(at(i * fieldLength / 12, 0), QSizeF(fieldLength / 12 * s, f.height()));
        p.fillRect(stripe, i % 2 ? QColor(0x3f, 0x8f, 0x3a) : QColor(0x47, 0x9c, 0x41));
    }

    QPen line(QColor(245, 245, 240), std::max(1.5, 0.15 * s));
    p.setPen(line);
    p.setBrush(Qt::NoBrush);
    p.drawRect(f);
    p.drawLine(at(fieldLength / 2, 0), at(fieldLength / 2, fieldWidth));
    p.drawEllipse(at(fieldLength / 2, fieldWidth / 2), 9.15 * s, 9.15 * s);
    for (int side = 0; side < 2; ++side) {
        const double x = side ? fieldLength : 0;
        // Points into the pitch from either goal line, so one expression places both penalty
        // spots.
        const double in = side ? -1 : 1;
        const double boxX = side ? fieldLength - 16.5 : 0;
        const double smallX = side ? fieldLength - 5.5 : 0;
        p.drawRect(QRectF(at(boxX, (fieldWidth - 40.3) / 2), QSizeF(16.5 * s, 40.3 * s)));
        p.drawRect(QRectF(at(smallX, (fieldWidth - 18.3) / 2), QSizeF(5.5 * s, 18.3 * s)));
        p.setBrush(QColor(245, 245, 240));
        p.drawEllipse(at(x + in * 11, fieldWidth / 2), 0.3 * s, 0.3 * s);
        p.setBrush(Qt::NoBrush);
        // Goal and its net behind the line.
        const QRectF goal(at(side ? fieldLength : -2.4, (fieldWidth - goalWidth) / 2),
                          QSizeF(2.4 * s, goalWidth * s));
        p.fillRect(goal, QColor(255, 255, 255, 60));
        p.drawRect(goal);
    }
    p.setBrush(QColor(245, 245, 240));
    p.drawEllipse(at(fieldLength / 2, fieldWidth / 2), 0.35 * s, 0.35 * s);

    // The ball, with a shadow and a few dark patches.
    const QPointF c = at(m_ball.x(), m_ball.y());
    const double r = ballRadius * s;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 70));
    p.drawEllipse(c + QPointF(r * 0.35, r * 0.45), r, r * 0.8);
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.drawEllipse(c, r, r);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 30, 30));
    // The angle comes from the position alone, so the patches turn as the ball moves and stop when
    // it does, with no stored rotation.
    const double spin = (m_ball.x() + m_ball.y()) / ballRadius / 2;
    p.drawEllipse(c, r * 0.32, r * 0.32);
    for (int i = 0; i < 5; ++i) {
        const double a = spin + i * 2 * M_PI / 5;
        p.drawEllipse(c + QPointF(std::cos(a), std::sin(a)) * r * 0.78, r * 0.2, r * 0.2);
    }

    // Scoreboard.
    QFont font = p.font();
    font.setPixelSize(22);
    font.setBold(true);
    p.setFont(font);
    p.setPen(QColor(245, 245, 240));
    p.drawText(QRectF(0, 10, width(), 34), Qt::AlignCenter,
               QStringLiteral("BOISKOR   %1 : %2").arg(m_home).arg(m_away));
}
