// The publisher's tool for signed release indexes: makes a key, states an archive's digest
// and its files' manifest, signs an index and checks a signed one, with the launcher's own
// verification code.
#include "platform/archive.h"
#include "platform/digest.h"
#include "release/envelope.h"
#include "release/indexdecoder.h"
#include "release/manifest.h"
#include "release/trust.h"
#include "signer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <vector>

namespace {

// misuse prints this after its message, and main prints it alone. The option names must match the
// lists the commands pass to options.
const char* const usage =
    "Usage:\n"
    "  boiskor-release keygen FILE\n"
    "      makes an Ed25519 key, writes it to FILE (PKCS#8 PEM, mode 0600; never replaces a\n"
    "      file) and prints the public key line for the launcher's trusted keys\n"
    "  boiskor-release digest ZIP\n"
    "      prints the archive's SHA-256, the build's \"sha256\" in the index\n"
    "  boiskor-release manifest ZIP --build UUID [--output FILE]\n"
    "      prints (or writes to FILE) the build's manifest: the archive's SHA-256 and size,\n"
    "      each file's size, CRC-32, SHA-256 and mode, each folder's mode and each link's\n"
    "      target and mode, read from the archive's entries; stored files of 8 MiB or more\n"
    "      also get their content-defined chunks\n"
    "  boiskor-release sign --key FILE|- --index downloads.json --expires 14d [--version N]\n"
    "      prints the index's envelope (serve it as downloads.sig); the key is read from FILE\n"
    "      or standard input; --expires takes days (d), hours (h) or minutes (m); the version\n"
    "      defaults to the current Unix time\n"
    "  boiskor-release verify --keys FILE --index downloads.json --sig downloads.sig\n"
    "      checks the envelope against the index and the trusted keys in FILE\n";

// Status 1 means a well-formed command could not do its work; misuse returns 2 for a wrong command
// line. Both write to stderr, so redirected output holds results only.
int fail(const QString& message)
{
    std::fprintf(stderr, "boiskor-release: %s\n", qPrintable(message));
    return 1;
}

int misuse(const char* message)
{
    std::fprintf(stderr, "boiskor-release: %s\n%s", message, usage);
    return 2;
}

std::optional<QByteArray> readFile(const QString& path, qint64 limit, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // Asking for one byte past the limit reveals an oversized file without reading all of it. With
    // a limit of 1048575, a file of exactly that size passes, and one of 1048576 bytes fills the
    // request and is refused.
    QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(limit);
        return std::nullopt;
    }
    return bytes;
}

// The private key from a file or standard input, read into one buffer that is wiped after.
std::unique_ptr<LKSigningKey> readKey(const QString& path, QString* error)
{
    // Allocated at full size and never grown, because a reallocation would leave a copy of the key
    // in freed memory that the wipe below cannot reach.
    std::vector<char> buffer(64 * 1024);
    const int fd = path == QLatin1String("-")
                       ? STDIN_FILENO
                       : ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    size_t used = 0;
    while (used < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
        // A signal can interrupt a read before any data arrives, for instance while waiting on a
        // terminal or pipe; that is no end of input, so the read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += size_t(n);
    }
    if (fd != STDIN_FILENO)
        ::close(fd);
    // fromRawData wraps the buffer without copying it, so the bytes must stay in place until
    // fromPem returns.
    auto key = LKSigningKey::fromPem(QByteArray::fromRawData(buffer.data(), qsizetype(used)));
    // Runs before the result is looked at, so a rejected key is wiped as well. Unlike a plain
    // memset on memory about to be freed, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (!key)
        *error = QStringLiteral("the key is not an unencrypted Ed25519 private key in PEM");
    return key;
}

// "--name value" pairs after the command; false on anything else or a repeated name.
bool options(const QStringList& arguments, const QStringList& allowed, QHash<QString, QString>* out)
{
    // Steps over name and value together. In "--key k.pem --index" the last name sits at i = 2
    // with nothing at 3, so the result is false. A value is taken as it stands, even one starting
    // with "--". After false, out may hold the pairs read so far.
    for (qsizetype i = 0; i < arguments.size(); i += 2) {
        const QString& name = arguments[i];
        if (!allowed.contains(name) || i + 1 >= arguments.size() || out->contains(name))
            return false;
        out->insert(name, arguments[i + 1]);
    }
    return true;
}

int keygen(const QStringList& arguments)
{
    if (arguments.size() != 1)
        return misuse("keygen takes the file to write");
    const auto key = LKSigningKey::generate();
    if (!key)
        return fail(QStringLiteral("cannot make an Ed25519 key"));
    QString error;
    // The file is written before the public line is printed, so a printed line has a saved private
    // key behind it. Only that line goes to stdout, which lets it be redirected into a keys file.
    if (!key->writePem(arguments[0], &error))
        return fail(error);
    std::printf("%s\n", lkPublicKeyLine(key->publicKey()).constData());
    std::fprintf(stderr,
                 "boiskor-release: private key written to %s; keep it off servers and out of "
                 "repositories. The line above goes into the launcher's trusted keys.\n",
                 qPrintable(arguments[0]));
    return 0;
}

int digest(const QStringList& arguments)
{
    if (arguments.size() != 1)
        return misuse("digest takes the archive");
    LKError error;
    const auto hex = lkSha256File(arguments[0], &error);
    if (!hex)
        return fail(error.description);
    std::printf("%s\n", qPrintable(*hex));
    return 0;
}

// Takes its arguments by value because takeFirst removes the archive, leaving only pairs for
// options to read.
int manifest(QStringList arguments)
{
    QHash<QString, QString> given;
    const QString zip = arguments.isEmpty() ? QString() : arguments.takeFirst();
    // The "--" test catches a forgotten archive: in "manifest --build X", "--build" would
    // otherwise be taken as the path.
    if (zip.isEmpty() || zip.startsWith(u"--") ||
        !options(arguments, {"--build", "--output"}, &given) || !given.contains("--build"))
        return misuse("manifest takes the archive and --build UUID");
    const QString build = given.value("--build");
    if (!QRegularExpression(QStringLiteral("^[A-Za-z0-9._-]{1,128}$")).match(build).hasMatch())
        return misuse("--build takes the build's uuid as the index names it");
    LKError error;
    QStringList deflated;
    // Paths reported in deflated lead to warnings only; the manifest is still produced and the
    // exit status stays the same.
    const std::optional<LKManifest> manifest = lkManifestOfZip(zip, build, &error, &deflated);
    if (!manifest)
        return fail(QStringLiteral("%1: %2").arg(zip, error.description));
    // An update fetches only the changed chunks of a big file, and only from stored bytes.
    for (const QString& path : deflated)
        std::fprintf(stderr,
                     "boiskor-release: warning: %s is deflated: store it, so updates can fetch "
                     "only its changes\n",
                     qPrintable(path));
    // Encoded once, so the bytes written to the output file are the ones the summary hashes.
    const QByteArray text = lkEncodeManifest(*manifest);
    if (!given.contains("--output")) {
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        // stdout is buffered, so a full disk or closed pipe may show only when it is flushed; the
        // exit status therefore depends on the flush.
        return std::fflush(stdout) == 0 ? 0 : fail(QStringLiteral("cannot write the manifest"));
    }
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failed run leaves
    // an earlier manifest untouched.
    QSaveFile out(given.value("--output"));
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
        return fail(QStringLiteral("%1: %2").arg(given.value("--output"), out.errorString()));
    std::fprintf(stderr,
                 "boiskor-release: %lld files, %lld folders, %lld links, manifest SHA-256 %s\n",
                 static_cast<long long>(manifest->files.size()),
                 static_cast<long long>(manifest->folders.size()),
                 static_cast<long long>(manifest->links.size()),
                 QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().constData());
    return 0;
}

int sign(const QStringList& arguments)
{
    QHash<QString, QString> given;
    if (!options(arguments, {"--key", "--index", "--expires", "--version"}, &given) ||
        !given.contains("--key") || !given.contains("--index") || !given.contains("--expires"))
        return misuse("sign needs --key, --index and --expires");
    // At most six digits and no leading zero: "0d" is refused, and the largest span, 999999d, is
    // 86399913600 seconds, far within qint64.
    const QRegularExpression duration(QStringLiteral("^([1-9][0-9]{0,5})([dhm])$"));
    const auto match = duration.match(given.value("--expires"));
    if (!match.hasMatch())
        return misuse("--expires takes a count of days, hours or minutes: 14d, 12h, 90m");
    const qint64 count = match.captured(1).toLongLong();
    // For example, 14d gives 14 × 86400 = 1209600 and 90m gives 90 × 60 = 5400.
    const qint64 seconds = count * (match.captured(2) == u"d"   ? 86400
                                    : match.captured(2) == u"h" ? 3600
                                                                : 60);
    // Cut to whole seconds and read once, so the issue time, the expiry and the default version
    // all agree.
    const QDateTime issued =
        QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    qint64 version = issued.toSecsSinceEpoch();
    if (given.contains("--version")) {
        bool ok = false;
        // Text that is no number, or one too large for qint64, clears ok; zero and negative
        // numbers fail the second test.
        version = given.value("--version").toLongLong(&ok);
        if (!ok || version < 1)
            return misuse("--version takes a whole number of at least 1");
    }

    QString error;
    // verify reads the index with the same limit, so an index signed here is not too large to
    // check there.
    const auto index = readFile(given.value("--index"), 1048575, &error);
    if (!index)
        return fail(error);
    // Signing is a promise about the index: one the launcher cannot read is not signed.
    if (!lkDecodeIndex(*index))
        return fail(given.value("--index") + QStringLiteral(" is not a valid release index"));
    // Read only after the options and the index have passed, so a bad index never brings the
    // private key into memory.
    const auto key = readKey(given.value("--key"), &error);
    if (!key)
        return fail(error);
    // Built from the bytes already decoded above, not from a second read, so a file changed
    // meanwhile cannot slip in unchecked.
    const QByteArray statement =
        lkIndexStatementJson(version, issued, issued.addSecs(seconds), *index);
    const QByteArray envelope = lkSignedEnvelope(*key, statement);
    // An empty envelope is how a signing failure shows; stdout has received nothing by then.
    if (envelope.isEmpty())
        return fail(QStringLiteral("signing failed"));
    std::fwrite(envelope.constData(), 1, size_t(envelope.size()), stdout);
    std::fputc('\n', stdout);
    std::fprintf(stderr, "boiskor-release: version %lld, key %s, expires %s\n",
                 static_cast<long long>(version), qPrintable(lkKeyId(key->publicKey())),
                 qPrintable(issued.addSecs(seconds).toString(Qt::ISODate)));
    return std::fflush(stdout) == 0 ? 0 : fail(QStringLiteral("cannot write the envelope"));
}

int verify(const QStringList& arguments)
{
    QHash<QString, QString> given;
    // options refuses unknown and repeated names, so three entries mean that all three options
    // were given.
    if (!options(arguments, {"--keys", "--index", "--sig"}, &given) || given.size() != 3)
        return misuse("verify needs --keys, --index and --sig");
    QString error;
    const auto keyText = readFile(given.value("--keys"), 1048576, &error);
    // Each read happens only if the one before succeeded. The first failure keeps its message in
    // error, and testing envelope alone covers all three files.
    const auto index = keyText ? readFile(given.value("--index"), 1048575, &error) : std::nullopt;
    // sign ends its output with a newline; the extra byte lets an envelope of exactly
    // lkEnvelopeBodyLimit bytes be read with it.
    const auto envelope =
        index ? readFile(given.value("--sig"), lkEnvelopeBodyLimit + 1, &error) : std::nullopt;
    if (!envelope)
        return fail(error);
    int badLine = 0;
    const auto keys = lkParseTrustedKeys(*keyText, &badLine);
    // No value means a line could not be parsed, and badLine names it; an empty list means the
    // text parsed but held no key. Both stop here, before anything is judged.
    if (!keys || keys->isEmpty())
        return fail(keys ? QStringLiteral("%1 holds no key").arg(given.value("--keys"))
                         : QStringLiteral("line %1 of %2 is not a public key")
                               .arg(badLine)
                               .arg(given.value("--keys")));
    const LKTrustVerdict verdict =
        lkJudgeIndex(*index, *envelope, *keys, std::nullopt, QDateTime::currentDateTimeUtc());
    // Only signedIndex counts as success; any other verdict ends with status 1 and the refusal's
    // name.
    if (verdict.trust != LKTrust::signedIndex)
        return fail(QStringLiteral("refused (%1): %2")
                        .arg(lkTrustRefusalName(verdict.refusal), verdict.log));
    std::printf("valid: %s\n", qPrintable(verdict.log));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // isEmpty is tested first because arguments[0] needs an element. Asking for help is a success
    // on stdout; giving no command is misuse, with the same text on stderr and status 2.
    if (arguments.isEmpty() || arguments[0] == u"--help" || arguments[0] == u"-h") {
        std::fputs(usage, arguments.isEmpty() ? stderr : stdout);
        return arguments.isEmpty() ? 2 : 0;
    }
    // Removes the command, so each function sees only its own arguments, starting at index 0.
    const QString command = arguments.takeFirst();
    if (command == u"keygen")
        return keygen(arguments);
    if (command == u"digest")
        return digest(arguments);
    if (command == u"manifest")
        return manifest(arguments);
    if (command == u"sign")
        return sign(arguments);
    if (command == u"verify")
        return verify(arguments);
    return misuse("unknown command");
}
