/*
 * Puts arbitrary bytes through decode, encode and decode again, and aborts when the second index
 * is missing or differs from the first. Input the decoder rejects ends the run quietly. encode
 * rebuilds the JSON by hand from the decoded structs, using days and strings for the nested lists,
 * and one validity flag is passed through them to collect bad text. A compared field that encode
 * does not write could make a correct decoder look wrong, so the two must grow together.
 */
#include "release/indexdecoder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Besides the sanitizers: whatever decodes must decode to the same index again when written
// back as plain JSON, so the number screening never changes what a string or a count says.
namespace {

bool validText(const QString& text)
{
    return text.isValidUtf16();
}

QJsonArray strings(const QStringList& list)
{
    QJsonArray array;
    for (const QString& item : list)
        array.append(item);
    return array;
}

// The flag is only ever cleared here, through &=, so the caller must start it at true and can
// share it between several lists. The array is built to the end even after bad text is met; encode
// discards it afterwards.
QJsonArray days(const QList<LKChangelogDay>& list, bool* valid)
{
    QJsonArray array;
    for (const LKChangelogDay& day : list) {
        QJsonObject object{{QStringLiteral("date"), day.date},
                           {QStringLiteral("title"), day.title}};
        *valid &= validText(day.date) && validText(day.title);
        // An absent list writes no key, while an empty one writes [], so the JSON keeps the two
        // cases apart for the comparison.
        if (day.items) {
            object.insert(QStringLiteral("items"), strings(*day.items));
            for (const QString& item : *day.items)
                *valid &= validText(item);
        }
        if (day.fixes) {
            object.insert(QStringLiteral("fixes"), strings(*day.fixes));
            for (const QString& fix : *day.fixes)
                *valid &= validText(fix);
        }
        array.append(object);
    }
    return array;
}

// Nothing when a string cannot be written as UTF-8 unchanged (a lone surrogate from "\ud800").
std::optional<QByteArray> encode(const LKIndex& index)
{
    bool valid = true;
    QJsonArray builds;
    for (const LKBuild& build : index.builds) {
        valid &= validText(build.platform) && validText(build.uuid) && validText(build.buildTime) &&
                 validText(build.filename);
        QJsonObject object{{QStringLiteral("platform"), build.platform},
                           {QStringLiteral("uuid"), build.uuid},
                           {QStringLiteral("buildTime"), build.buildTime},
                           {QStringLiteral("filename"), build.filename},
                           {QStringLiteral("sizeBytes"), build.sizeBytes}};
        if (build.sha256)
            object.insert(QStringLiteral("sha256"), *build.sha256);
        builds.append(object);
    }
    QJsonObject root{{QStringLiteral("builds"), builds}};
    if (index.changelog)
        root.insert(QStringLiteral("changelog"), days(*index.changelog, &valid));
    if (index.vitaChangelog)
        root.insert(QStringLiteral("vitaChangelog"), days(*index.vitaChangelog, &valid));
    // Checked once, after both changelogs have had their chance to clear the flag.
    if (!valid)
        return std::nullopt;
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<LKIndex> index = lkDecodeIndex(body);
    if (!index)
        return 0;
    const std::optional<QByteArray> written = encode(*index);
    if (!written)
        return 0;
    const std::optional<LKIndex> again = lkDecodeIndex(*written);
    // The missing case is tested first, because reading an empty optional is undefined.
    if (!again || *again != *index) {
        std::fprintf(stderr, "the index does not survive being written back:\n%s\n",
                     written->constData());
        // The abort is what makes the fuzzer record this input as a finding; a return value would
        // not.
        std::abort();
    }
    return 0;
}
