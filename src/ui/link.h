#pragma once

#include <QAbstractButton>
#include <QUrl>
#include <functional>

// A green, underlined text link that opens its address in the default browser on a click,
// with the pointing-hand cursor over its bounds. With keyboard focus, Space, Return and Enter
// open it too.
class LKLink : public QAbstractButton
{
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url WRITE setUrl)
    Q_PROPERTY(Qt::Alignment alignment READ alignment WRITE setAlignment)
    Q_PROPERTY(qreal focusRadius READ focusRadius)

public:
    using Opener = std::function<void(const QUrl&)>;

    explicit LKLink(QWidget* parent = nullptr);
    explicit LKLink(const QString& title, QWidget* parent = nullptr);

    // The built-in release server address; the launcher may pass the one it really uses.
    static QUrl defaultURL();

    QUrl url() const { return m_url; }
    void setUrl(const QUrl& url);

    // Horizontal placement of the title; it is always centred vertically.
    Qt::Alignment alignment() const { return m_alignment; }
    void setAlignment(Qt::Alignment alignment);

    // How open() hands the address on; the desktop's handler unless replaced.
    void setOpener(Opener opener) { m_opener = std::move(opener); }

    QFont titleFont() const;
    QFont shownFont() const;
    QSize sizeHint() const override;
    qreal focusRadius() const { return 4; }

public slots:
    void open();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QUrl m_url;
    Qt::Alignment m_alignment = Qt::AlignHCenter;
    Opener m_opener;
};
