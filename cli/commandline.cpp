/*
 * Turns the process arguments into an `Invocation`: help, version, starting the client, a usage
 * error, or a command with the JSON request for the running client. `parseArguments` first checks
 * the top-level options and stops at the first operand. `parseCommand` then parses that command's
 * own words with a fresh parser. Fields that the handlers require, such as ids, limits and e-mail
 * addresses, are checked here too, so most mistakes get a usage error without contacting the
 * client. Passwords and PINs are never taken from arguments. A command names their request fields
 * and prompts, to be filled from standard input.
 */
#include "cli/commandline.h"

#include "store/historyqueries.h"

#include <QCommandLineParser>
#include <QRegularExpression>

namespace cli {

namespace {

// Options of the toolkit's own that may precede nothing else (they are handed to it unchanged
// when the client starts).
const char* const kToolkitValueOptions[] = {"platform", "platformpluginpath", "platformtheme", "plugin", "display",
    "style", "stylesheet", "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "name", "qmljsdebugger"};
// These toolkit options are registered but hidden from the help. Starting with `-platform xcb` or
// `-reverse` is then not an unknown-option error.
const char* const kToolkitFlags[] = {"reverse", "nograb", "dograb", "widgetcount"};

Invocation usage(const QString& message)
{
    Invocation call;
    call.kind = Invocation::Kind::UsageError;
    call.message = message;
    return call;
}

Invocation command(const QJsonObject& request)
{
    Invocation call;
    call.kind = Invocation::Kind::Command;
    call.request = request;
    return call;
}

// Parses a command's own words (`words` starts with the command name). Fills `parser`; the
// operands are its positional arguments. False with `error` set on a usage error.
bool parseCommandWords(
    QCommandLineParser& parser, const QStringList& words, int operands, QString* error, const QString& operandNames)
{
    // Single-dash words are read as long options, so `-limit 5` means the same as `--limit 5`. The
    // command name in `words.first()` is taken as the program name, so the positional arguments
    // are only the operands. For example, `read ab12` has the single operand "ab12".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    if (!parser.parse(words)) {
        *error = QStringLiteral("%1: %2").arg(words.first(), parser.errorText());
        return false;
    }
    // Too many operands and too few are both refused. A command without operands names itself in
    // the message; otherwise the usage line shows the operands it expects.
    if (parser.positionalArguments().size() != operands) {
        *error = operandNames.isEmpty() ? QStringLiteral("%1 takes no operands").arg(words.first())
                                        : QStringLiteral("usage: nubo-desk %1 %2").arg(words.first(), operandNames);
        return false;
    }
    return true;
}

// `toInt` fails on anything but an integer, so "ten" and "2.5" are refused. The bounds are
// inclusive: for `--limit`, 1 and 1000 pass, while 0 and 1001 do not.
bool parseCount(const QString& text, int min, int max, int* value)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < min || n > max)
        return false;
    *value = n;
    return true;
}

bool plausibleEmail(const QString& email)
{
    // Requires exactly one "@" with at least one character on each side, and no whitespace
    // anywhere. The 254-character bound matches what the client's handler accepts.
    static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+$"));
    return email.size() <= 254 && pattern.match(email).hasMatch();
}

Invocation parseCommand(const QStringList& words)
{
    const QString name = words.first();
    QCommandLineParser parser;
    // The help option is also added to each command parser, so `list --help` is not reported as an
    // unknown option.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    parser.addOption(help);
    QString error;
    auto parse = [&](int operands, const QString& operandNames = {}) {
        return parseCommandWords(parser, words, operands, &error, operandNames);
    };
    // The probe knows only the help option and ignores the result of its own parse. It only asks
    // whether help was seen, so `read --bogus -h` prints help instead of an error.
    auto wantsHelp = [&] {
        // A request for help wins over a usage error in the same words.
        QCommandLineParser probe;
        probe.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        probe.addOption(help);
        probe.parse(words);
        return probe.isSet(help);
    };
    if (wantsHelp()) {
        Invocation call;
        call.kind = Invocation::Kind::Help;
        call.message = helpText();
        return call;
    }

    // These commands take no operands. `add` marks the invocation as reading text from standard
    // input, and the text field is filled from that input instead of from the arguments.
    if (name == QLatin1String("status") || name == QLatin1String("menu") || name == QLatin1String("settings")
        || name == QLatin1String("logout") || name == QLatin1String("quit") || name == QLatin1String("add")
        || name == QLatin1String("clear")) {
        if (!parse(0))
            return usage(error);
        Invocation call = command({{QStringLiteral("command"), name}});
        call.readsText = name == QLatin1String("add");
        return call;
    }
    if (name == QLatin1String("list")) {
        // The default "30" goes through the same range check as a value the user gives.
        const QCommandLineOption limit(QStringLiteral("limit"), QString(), QStringLiteral("N"), QStringLiteral("30"));
        const QCommandLineOption favourites(QStringLiteral("favourites"));
        parser.addOptions({limit, favourites});
        if (!parse(0))
            return usage(error);
        int n = 0;
        if (!parseCount(parser.value(limit), 1, 1000, &n))
            return usage(QStringLiteral("list: --limit takes a number from 1 to 1000"));
        return command({{QStringLiteral("command"), name}, {QStringLiteral("limit"), n},
            {QStringLiteral("favourites"), parser.isSet(favourites)}});
    }
    if (name == QLatin1String("read") || name == QLatin1String("copy") || name == QLatin1String("delete")
        || name == QLatin1String("favourite")) {
        const bool favourite = name == QLatin1String("favourite");
        if (!parse(favourite ? 2 : 1, favourite ? QStringLiteral("ID on|off") : QStringLiteral("ID")))
            return usage(error);
        // The id is lower-cased before checking, so "AB12" becomes "ab12". The client's handler
        // accepts only lower-case hex.
        const QString id = parser.positionalArguments().at(0).toLower();
        if (!historyqueries::isIdPrefix(id))
            return usage(QStringLiteral("%1: \"%2\" is not an item id (4 to 32 hexadecimal digits, as `nubo-desk "
                                        "list` shows)")
                             .arg(name, parser.positionalArguments().at(0)));
        QJsonObject request{{QStringLiteral("command"), name}, {QStringLiteral("id"), id}};
        if (favourite) {
            const QString state = parser.positionalArguments().at(1);
            if (state != QLatin1String("on") && state != QLatin1String("off"))
                return usage(QStringLiteral("favourite: the second operand is \"on\" or \"off\""));
            // The request carries a JSON boolean. The client's handler refuses a request without
            // one.
            request.insert(QStringLiteral("on"), state == QLatin1String("on"));
        }
        return command(request);
    }
    if (name == QLatin1String("sync")) {
        // The default of 60 seconds and the bounds of 1 to 86400 match the client's own check of
        // "timeout".
        const QCommandLineOption timeout(
            QStringLiteral("timeout"), QString(), QStringLiteral("S"), QStringLiteral("60"));
        parser.addOption(timeout);
        if (!parse(0))
            return usage(error);
        int seconds = 0;
        if (!parseCount(parser.value(timeout), 1, 86400, &seconds))
            return usage(QStringLiteral("sync: --timeout takes a number of seconds from 1 to 86400"));
        return command({{QStringLiteral("command"), name}, {QStringLiteral("timeout"), seconds}});
    }
    if (name == QLatin1String("login") || name == QLatin1String("register")) {
        if (!parse(1, QStringLiteral("EMAIL")))
            return usage(error);
        const QString email = parser.positionalArguments().at(0);
        if (!plausibleEmail(email))
            return usage(QStringLiteral("%1: \"%2\" is not an e-mail address").arg(name, email));
        Invocation call = command({{QStringLiteral("command"), name}, {QStringLiteral("email"), email}});
        // The request has no password yet. The field name and its prompt tell the caller what to
        // read from standard input and where to put it.
        call.secretFields = {QStringLiteral("password")};
        call.secretPrompts = {QStringLiteral("Password: ")};
        return call;
    }
    if (name == QLatin1String("encryption")) {
        if (!parse(1, QStringLiteral("activate|change-pin|reset")))
            return usage(error);
        const QString action = parser.positionalArguments().at(0);
        // The request is built before the action is checked. An unknown action still ends in a
        // usage error and is never sent.
        Invocation call = command({{QStringLiteral("command"), name}, {QStringLiteral("action"), action}});
        if (action == QLatin1String("activate")) {
            call.secretFields = {QStringLiteral("pin")};
            call.secretPrompts = {QStringLiteral("PIN: ")};
        } else if (action == QLatin1String("change-pin")) {
            // Fields and prompts pair up by position: the first line of input is the current PIN,
            // the second the new PIN.
            call.secretFields = {QStringLiteral("current_pin"), QStringLiteral("new_pin")};
            call.secretPrompts = {QStringLiteral("Current PIN: "), QStringLiteral("New PIN: ")};
        } else if (action == QLatin1String("reset")) {
            call.secretFields = {QStringLiteral("password"), QStringLiteral("new_pin")};
            call.secretPrompts = {QStringLiteral("Account password: "), QStringLiteral("New PIN: ")};
        } else {
            return usage(QStringLiteral("usage: nubo-desk encryption activate|change-pin|reset"));
        }
        return call;
    }
    return usage(QStringLiteral("unknown command \"%1\"").arg(name));
}

} // namespace

Invocation parseArguments(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    parser.addOption(help);
    parser.addOption(version);
    for (const char* name : kToolkitValueOptions) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : kToolkitFlags) {
        QCommandLineOption option(QString::fromLatin1(name), QString());
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    if (!parser.parse(arguments.isEmpty() ? QStringList{QStringLiteral("nubo-desk")} : arguments))
        return usage(parser.errorText());
    Invocation call;
    if (parser.isSet(help)) {
        call.kind = Invocation::Kind::Help;
        call.message = helpText();
        return call;
    }
    if (parser.isSet(version)) {
        call.kind = Invocation::Kind::Version;
        return call;
    }
    const QStringList words = parser.positionalArguments();
    if (words.isEmpty())
        return call; // start the client
    return parseCommand(words);
}

QString helpText()
{
    // The command list and the exit codes describe what `parseCommand` accepts and what the rest
    // of the command line returns. A command added there needs an entry here.
    return QStringLiteral("Usage: nubo-desk [--help] [--version] [COMMAND [ARGS]]\n"
                          "\n"
                          "Without a command, starts the clipboard history in the system tray (one per user\n"
                          "session). With a command, asks the running nubo-desk of the same user and prints\n"
                          "its answer.\n"
                          "\n"
                          "Commands:\n"
                          "  status                    the client's state as one JSON object: version, signed_in,\n"
                          "                            user, key_active, channel_connected, pending_push,\n"
                          "                            pending_files, history_count, favourite_count,\n"
                          "                            sync_available, account_available,\n"
                          "                            tray_available\n"
                          "  list [--limit N] [--favourites]\n"
                          "                            the N newest history items (default 30), or favourites, as\n"
                          "                            a JSON array, newest first: id, type (text, image, file),\n"
                          "                            time (ISO 8601, UTC), preview, favourite, secret, synced\n"
                          "  read ID                   the item: a text as it is, an image as PNG bytes, a file\n"
                          "                            item's path; a secret item is refused until it is unlocked\n"
                          "  add                       puts the UTF-8 text read from standard input on the\n"
                          "                            clipboard, where it is recorded like any copy\n"
                          "  copy ID                   puts the item back on the clipboard (without pasting)\n"
                          "  delete ID                 deletes the item, as the menu's \"删除\"\n"
                          "  favourite ID on|off       marks or unmarks the item as a favourite\n"
                          "  clear                     clears the history except the favourites, as the\n"
                          "                            menu's \"清空剪贴板\" (on every device when signed in)\n"
                          "  menu                      pops the history menu up at the mouse pointer\n"
                          "  settings                  shows the settings window\n"
                          "  sync [--timeout S]        pulls, then waits until nothing waits to be sent or\n"
                          "                            fetched (default 60 seconds)\n"
                          "  login EMAIL               signs in; the password is read from standard input\n"
                          "  register EMAIL            creates an account; the password from standard input\n"
                          "  logout                    signs out\n"
                          "  encryption activate       activates end-to-end encryption; PIN from standard input\n"
                          "  encryption change-pin     current PIN, then the new PIN, one a line\n"
                          "  encryption reset          account password, then the new PIN, one a line\n"
                          "  quit                      quits the client, as the tray menu's \"退出\"\n"
                          "\n"
                          "ID is an item's id as `list` shows it, or its first 4 or more characters.\n"
                          "Passwords and PINs are read from standard input only (without echo on a terminal).\n"
                          "\n"
                          "Exit codes: 0 done; 1 refused or failed (a line on standard error says why);\n"
                          "2 usage error; 3 no running nubo-desk.\n");
}

} // namespace cli
