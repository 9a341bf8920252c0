/*
 * Turns the program's arguments into one LKCommandLine and writes the texts for help, usage and
 * version. A single option table feeds both the parser and the help. Parsing goes from the general
 * to the particular: syntax first, then help, which overrides the rest, then the choice of one
 * command, then the options that fit only some commands. The first mistake found comes back as a
 * usageError line with its reason, so nothing here prints or exits.
 */
#include "commandline.h"

#include "platform/log.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <limits>

namespace {

struct OptionText
{
    // Without dashes; the first name is the one compared when a value is missing.
    QStringList names;
    QString shown; // as the help lists it
    QString description;
    // Empty for a plain flag. --preview leaves it empty too, although its help shows PLIK, because
    // its file and state are read as positional arguments.
    QString valueName = {}; // an option that takes a value
};

// One table for the parser and the help text, so they cannot drift apart.
const QList<OptionText>& optionTexts()
{
    // Built on the first call and then shared; the order of the rows is the order of the help.
    static const QList<OptionText> table = {
        {{"h", "help"}, "-h, --help", "Pokazuje tę pomoc i kończy działanie."},
        {{"version"}, "--version", "Pokazuje wersję launchera i kończy działanie."},
        {{"check"}, "--check", "Sprawdza na serwerze, czy jest nowsza wersja gry."},
        {{"install"}, "--install", "Pobiera i instaluje opublikowaną wersję gry."},
        {{"play"}, "--play", "Uruchamia zainstalowaną grę."},
        {{"verify"},
         "--verify",
         "Sprawdza pliki zainstalowanej gry i wypisuje zmienione, brakujące i dodatkowe."},
        {{"repair"},
         "--repair",
         "Naprawia pliki gry: pobiera ponownie tylko zmienione i brakujące."},
        {{"move-to"},
         "--move-to FOLDER",
         "Przenosi grę do FOLDER/Boiskor (z plikami gracza) i zapamiętuje nowe miejsce.",
         "FOLDER"},
        {{"uninstall"},
         "--uninstall",
         "Odinstalowuje grę; pliki spoza gry (zapisy, mody) zostają i są wymienione."},
        {{"all"}, "--all", "Z --uninstall: usuwa cały folder gry, która nie ma listy plików."},
        {{"json"}, "--json", "Wypisuje wynik polecenia jako jeden obiekt JSON."},
        {{"verbose"}, "--verbose", "Wypisuje dziennik także na standardowe wyjście błędów."},
        {{"limit-rate"},
         "--limit-rate PRĘDKOŚĆ",
         "Z --install i --repair: pobiera najwyżej tyle bajtów na sekundę (z k, M lub G: KiB, "
         "MiB, GiB); 0 bez ograniczenia.",
         "PRĘDKOŚĆ"},
        {{"preview"},
         "--preview PLIK [STAN]",
         "Zapisuje obraz okna do pliku PNG; STAN to fresh, newer (domyślnie) lub download."},
    };
    return table;
}

LKCommandLine usageError(const QString& reason)
{
    // Starts from a fresh line, so --json, --verbose and anything else read before the mistake are
    // dropped.
    LKCommandLine line;
    line.mode = LKCommandLine::Mode::usageError;
    line.error = reason;
    return line;
}

} // namespace

std::optional<qint64> lkParseRate(const QString& text)
{
    // nullopt means text that is no rate, which differs from 0, a valid rate. A suffix in either
    // case multiplies by a power of 1024: "500k" is 512000 and "2M" is 2097152. The check also
    // keeps back() from being called on an empty string.
    if (text.isEmpty())
        return std::nullopt;
    int shift = 0;
    QString digits = text;
    switch (text.back().toLower().unicode()) {
    case 'k':
        shift = 10;
        break;
    case 'm':
        shift = 20;
        break;
    case 'g':
        shift = 30;
        break;
    default:
        break;
    }
    if (shift > 0)
        digits.chop(1);
    // A lone "k" leaves no digits, and all_of is true for an empty range, hence the separate test.
    // Allowing digits only also refuses "-5", "+5" and inner or outer spaces, some of which
    // toLongLong would take.
    if (digits.isEmpty() || !std::all_of(digits.cbegin(), digits.cend(),
                                         [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    const qint64 number = digits.toLongLong(&ok);
    // Anything a transfer could never reach is a mistake, not "no limit".
    if (!ok || number > (std::numeric_limits<qint64>::max() >> shift))
        return std::nullopt;
    // The limit tested above keeps this shift from overflowing: with G the largest number let
    // through is 8589934591.
    return number << shift;
}

LKCommandLine lkParseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    // Reads "-check" as --check; by default Qt would take it as a row of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const OptionText& option : optionTexts())
        parser.addOption(
            option.valueName.isEmpty()
                ? QCommandLineOption(option.names)
                : QCommandLineOption(option.names, option.description, option.valueName));
    parser.addPositionalArgument(QStringLiteral("plik"), QString());
    // parse only reports a mistake, where process would print Qt's own message and exit.
    if (!parser.parse(arguments)) {
        // An option that takes a value but stands last has none, and gets a message of its own.
        // The first argument is the program's name, hence the test for more than one.
        for (const OptionText& option : optionTexts())
            if (!option.valueName.isEmpty() && arguments.size() > 1 &&
                arguments.last() == QStringLiteral("--") + option.names.first())
                return usageError(QStringLiteral("%1 wymaga wartości.").arg(arguments.last()));
        // Shown with the dashes that fit its length: x as "-x", foo as "--foo".
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            return usageError(QStringLiteral("nieznana opcja „%1%2”.")
                                  .arg(unknown.first().size() == 1 ? "-" : "--", unknown.first()));
        return usageError(QStringLiteral("błędne wywołanie (%1).").arg(parser.errorText()));
    }

    LKCommandLine line;
    line.json = parser.isSet(QStringLiteral("json"));
    line.verbose = parser.isSet(QStringLiteral("verbose"));
    // Help returns before the checks below, so "--help --check --play" shows the help instead of
    // an error about two commands.
    if (parser.isSet(QStringLiteral("help"))) {
        line.mode = LKCommandLine::Mode::help;
        return line;
    }

    QList<LKCommandLine::Mode> modes;
    // Each option that chooses a mode needs a row here. Left out, it would still parse, but
    // neither set the mode nor count against a second command.
    const QList<std::pair<const char*, LKCommandLine::Mode>> commands = {
        {"version", LKCommandLine::Mode::version},    {"check", LKCommandLine::Mode::check},
        {"install", LKCommandLine::Mode::install},    {"play", LKCommandLine::Mode::play},
        {"verify", LKCommandLine::Mode::verify},      {"repair", LKCommandLine::Mode::repair},
        {"preview", LKCommandLine::Mode::preview},    {"move-to", LKCommandLine::Mode::move},
        {"uninstall", LKCommandLine::Mode::uninstall}};
    for (const auto& [name, mode] : commands)
        if (parser.isSet(QLatin1String(name)))
            modes.append(mode);
    if (modes.size() > 1)
        return usageError(QStringLiteral("podaj najwyżej jedno polecenie."));
    // With no command given, the mode keeps the default of LKCommandLine.
    if (!modes.isEmpty())
        line.mode = modes.first();
    if (line.mode == LKCommandLine::Mode::move) {
        // The parser is content with an empty value, as in --move-to "", so that is refused here.
        line.moveTarget = parser.value(QStringLiteral("move-to"));
        if (line.moveTarget.isEmpty())
            return usageError(QStringLiteral("--move-to wymaga nazwy folderu."));
    }
    line.wholeFolder = parser.isSet(QStringLiteral("all"));
    if (line.wholeFolder && line.mode != LKCommandLine::Mode::uninstall)
        return usageError(QStringLiteral("--all działa tylko z --uninstall."));

    // Only --preview takes positional arguments; with any other mode the first one is a mistake.
    const QStringList positional = parser.positionalArguments();
    if (line.mode == LKCommandLine::Mode::preview) {
        // The state is optional; anything after it is ignored, as it always was.
        if (positional.isEmpty())
            return usageError(QStringLiteral("--preview wymaga nazwy pliku PNG."));
        line.previewPath = positional.at(0);
        line.previewState = positional.size() > 1 ? positional.at(1) : QStringLiteral("newer");
    } else if (!positional.isEmpty()) {
        return usageError(QStringLiteral("nieoczekiwany argument „%1”.").arg(positional.first()));
    }
    if (parser.isSet(QStringLiteral("limit-rate"))) {
        if (line.mode != LKCommandLine::Mode::install && line.mode != LKCommandLine::Mode::repair)
            return usageError(
                QStringLiteral("--limit-rate działa tylko z --install lub --repair."));
        const QString rate = parser.value(QStringLiteral("limit-rate"));
        // The test below asks whether there is a value, not whether it is zero, so "0" passes as
        // no limit.
        line.limitRate = lkParseRate(rate);
        if (!line.limitRate)
            return usageError(QStringLiteral("błędna prędkość „%1” dla --limit-rate (podaj liczbę "
                                             "bajtów na sekundę, np. 500k, 2M).")
                                  .arg(rate));
    }
    // --version is named apart because it takes --json as well. Help has already returned, so it
    // never meets this check.
    if (line.json && !line.headless() && line.mode != LKCommandLine::Mode::version)
        return usageError(QStringLiteral(
            "--json działa tylko z --check, --install, --play, --verify, --repair, --move-to, "
            "--uninstall lub --version."));
    return line;
}

QString lkUsageText(const QString& name)
{
    // One arg call fills in every %1 of the text.
    return QStringLiteral(
               "Użycie: %1 [--check | --install | --play | --verify | --repair] [--json] "
               "[--verbose]\n"
               // Each form on a line of its own: the manual's synopsis takes only such lines.
               "  lub:  %1 [--install | --repair] --limit-rate PRĘDKOŚĆ [--json] [--verbose]\n"
               "  lub:  %1 [--move-to FOLDER | --uninstall [--all]] [--json] [--verbose]\n"
               "  lub:  %1 [--preview PLIK [STAN] | --version [--json] | --help]\n")
        .arg(name);
}

QString lkHelpText(const QString& program)
{
    // The help names the program without its folder, however it was started.
    const QString name = QFileInfo(program).fileName();
    QString text = lkUsageText(name) +
                   QStringLiteral("Launcher i aktualizator gry Boiskor. Bez opcji otwiera okno; "
                                  "--check, --install, --play, --verify, --repair, --move-to i "
                                  "--uninstall działają bez okna.\n\nOpcje:\n");
    // The negative width pads on the right to 24 columns, which lines up the descriptions; a
    // longer entry would push its description along, not be cut.
    for (const OptionText& option : optionTexts())
        text += QStringLiteral("  %1%2\n").arg(option.shown, -24).arg(option.description);
    // Where the log is for this player: XDG_STATE_HOME is followed, the home folder shown as ~.
    QString log = lkLogFilePath();
    // The slash belongs to the test, so the home /home/a does not match /home/ab. Cutting only the
    // home's length keeps the slash: /home/a/x.log becomes ~/x.log.
    if (log.startsWith(QDir::homePath() + QLatin1Char('/')))
        log = QStringLiteral("~") + log.mid(QDir::homePath().size());
    // The exit codes are written out by hand, and nothing ties them to updateAvailable,
    // filesDamaged or the commands' finish calls: a code changed there has to be changed here too.
    text += QStringLiteral(
        "\nKody wyjścia:\n"
        "  0    powodzenie (--check: gra jest aktualna, --verify: pliki są nienaruszone)\n"
        "  10   --check: jest wersja do pobrania\n"
        "  11   --verify: pliki gry są zmienione lub ich brakuje; --repair: grę trzeba "
        "zainstalować od nowa (--install)\n"
        "  1    błąd (także gra, która zakończyła się zaraz po uruchomieniu)\n"
        "  2    błędne wywołanie\n"
        "  128+N  przerwano sygnałem N (130 po Ctrl+C)\n"
        "\nŚrodowisko:\n"
        "  XDG_CONFIG_HOME  folder ustawień (domyślnie ~/.config)\n"
        "  XDG_DATA_HOME  folder gry, gdy nie wybrano innego (domyślnie ~/.local/share)\n"
        "  XDG_STATE_HOME  folder dziennika (domyślnie ~/.local/state)\n"
        "  DISPLAY, WAYLAND_DISPLAY  ekran, na którym otwiera się okno\n"
        "  BOISKOR_LAUNCHER_SERVER  adres serwera wydań (https://…) zamiast wbudowanego\n"
        "  BOISKOR_LAUNCHER_CA_FILE  dodatkowy zaufany certyfikat urzędu (PEM)\n"
        "  BOISKOR_LAUNCHER_TRUSTED_KEYS  klucze wydawcy, którymi podpisana jest lista wydań\n"
        "\nPliki:\n");
    text += QStringLiteral("  %1  dziennik\n").arg(log);
    text += QStringLiteral("  ~/.config/Boiskor/Boiskor Launcher.conf  ustawienia\n"
                           "  ~/.local/share/Boiskor  gra, gdy nie wybrano innego folderu\n");
    return text;
}

QString lkVersionText()
{
    // LK_VERSION has to be a string literal for QStringLiteral to take it. qVersion names the Qt
    // library in use at run time, which may differ from the one built against.
    return QStringLiteral("boiskor-launcher %1 (Qt %2)\n")
        .arg(QStringLiteral(LK_VERSION), QString::fromLatin1(qVersion()));
}

QString lkModeName(LKCommandLine::Mode mode)
{
    // These names go into the log and the "command" field of the JSON result, so scripts may
    // depend on them. They are not always the option's name: --move-to gives "move".
    switch (mode) {
    case LKCommandLine::Mode::window:
        return QStringLiteral("window");
    case LKCommandLine::Mode::preview:
        return QStringLiteral("preview");
    case LKCommandLine::Mode::check:
        return QStringLiteral("check");
    case LKCommandLine::Mode::install:
        return QStringLiteral("install");
    case LKCommandLine::Mode::play:
        return QStringLiteral("play");
    case LKCommandLine::Mode::verify:
        return QStringLiteral("verify");
    case LKCommandLine::Mode::repair:
        return QStringLiteral("repair");
    case LKCommandLine::Mode::move:
        return QStringLiteral("move");
    case LKCommandLine::Mode::uninstall:
        return QStringLiteral("uninstall");
    case LKCommandLine::Mode::help:
        return QStringLiteral("help");
    case LKCommandLine::Mode::version:
        return QStringLiteral("version");
    // Leaves the switch for the return below, which also answers for a value outside the enum.
    // With no default, a compiler can warn when a new mode has no case.
    case LKCommandLine::Mode::usageError:
        break;
    }
    return QStringLiteral("usage-error");
}
