#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What the command line asks for. Parsing needs no application object, so help, version
// and mistakes are answered before any window system is touched.
struct LKCommandLine
{
    enum class Mode {
        window,
        preview,
        check,
        install,
        play,
        verify,
        repair,
        move,
        uninstall,
        help,
        version,
        usageError
    };

    Mode mode = Mode::window;
    bool json = false;
    bool verbose = false;
    QString previewPath;
    QString previewState;     // "newer" unless given
    QString error;            // the Polish reason of a usage error
    QString moveTarget;       // --move-to's folder
    bool wholeFolder = false; // --uninstall --all
    // --limit-rate: bytes per second (0: none) instead of the setting's.
    std::optional<qint64> limitRate;

    // Commands that run the controller without a window.
    bool headless() const
    {
        return mode == Mode::check || mode == Mode::install || mode == Mode::play ||
               mode == Mode::verify || mode == Mode::repair || mode == Mode::move ||
               mode == Mode::uninstall;
    }
};

// A speed as curl reads one: a whole number of bytes per second, or of KiB, MiB or GiB with
// the suffix k, M or G (either case); none when it is not one.
std::optional<qint64> lkParseRate(const QString& text);

// Parses the arguments (the program name first).
LKCommandLine lkParseCommandLine(const QStringList& arguments);

// The Polish help text, ending with a newline.
QString lkHelpText(const QString& program);
// The usage lines: every command and option, for the help and after a mistake.
QString lkUsageText(const QString& name);

// "boiskor-launcher 1.0" and the Qt version it runs on.
QString lkVersionText();

// The mode's name in the log and in JSON ("check", "install", …).
QString lkModeName(LKCommandLine::Mode mode);
