// Writes the sample game's release zip: given files deflated, and packs of seeded noise
// stored, so the same arguments always give the same bytes. A pack stands for a game's large
// data: incompressible, big enough for a download to be watched, quit and resumed.
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The three ENTRY shapes here must stay in step with parseEntry, and misuse prints this text after
// every complaint about the arguments.
const char* const usage =
    "Usage: boiskor-sample-pack OUTPUT.zip --mtime YYYY-MM-DDTHH:MM:SSZ ENTRY...\n"
    "  file:NAME=PATH                 PATH's bytes as NAME, deflated; 0755 when PATH is\n"
    "                                 executable, otherwise 0644\n"
    "  pack:NAME=SIZE:SEED[:EDITION]  SIZE bytes of noise drawn from SEED as NAME, stored;\n"
    "                                 an EDITION (any text) rewrites a few 64 KiB regions of\n"
    "                                 it, chosen by that text, and leaves the rest as it is\n"
    "Folders above each NAME are written before it. The zip goes to OUTPUT.zip.part first.\n";

// Must stay a multiple of 8: addPack starts each fillNoise call at a multiple of this size, and
// the noise is numbered in 8-byte words.
constexpr std::uint64_t regionBytes = 64 * 1024;
constexpr int editionRegions = 3;

// One parsed ENTRY argument. The pack flag decides which fields count: path for a file; size, seed
// and edition for a pack.
struct Entry
{
    std::string name;
    std::string path; // a file's source
    std::uint64_t size = 0;
    std::uint64_t seed = 0;
    std::string edition;
    bool pack = false;
};

// Advances the caller's state as well as returning a mixed word, so repeated calls on one state
// give a sequence. editionChanges relies on that, while fillNoise builds a fresh state for each
// word.
std::uint64_t splitmix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t fnv1a(const std::string& text)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Reading bytes as unsigned keeps characters above 127 from being sign-extended, which would
    // change the hash where char is signed.
    for (const unsigned char c : text)
        hash = (hash ^ c) * 0x100000001b3ULL;
    return hash;
}

// Noise from a word counter, so any region can be drawn on its own.
void fillNoise(std::uint64_t seed, std::uint64_t from, char* out, std::size_t size)
{
    // Each word depends only on the seed and its index, (from + i) / 8, so from must be a multiple
    // of 8. With from 65536 and i 8 the index is 8193. A size that is not a multiple of 8 takes
    // only part of its last word: 13 bytes are copied as 8, then 5.
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t state = seed ^ ((from + i) / 8 * 0xd1b54a32d192ed03ULL);
        const std::uint64_t word = splitmix(state);
        std::memcpy(out + i, &word, std::min<std::size_t>(8, size - i));
    }
}

// The regions an edition rewrites, as region numbers.
std::set<std::uint64_t> editionChanges(const Entry& entry)
{
    std::set<std::uint64_t> regions;
    // Counts whole regions only, so a shorter tail is never chosen. A pack of 200000 bytes has 3
    // whole regions and a 3392-byte tail; one below 65536 bytes has none and ignores its edition.
    const std::uint64_t count = entry.size / regionBytes;
    if (entry.edition.empty() || count == 0)
        return regions;
    std::uint64_t state = fnv1a(entry.edition);
    // The set drops repeated draws, so the loop runs until enough distinct regions are found.
    // Capping the target at count is what lets it end for small packs: with 2 regions, both are
    // rewritten.
    while (regions.size() < std::min<std::uint64_t>(editionRegions, count))
        regions.insert(splitmix(state) % count);
    return regions;
}

// Reads the time as UTC through timegm, so the local time zone has no effect on the result.
bool parseTime(const std::string& text, std::time_t* out)
{
    std::tm tm{};
    char zone = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &zone) != 7 ||
        zone != 'Z')
        return false;
    // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    *out = timegm(&tm);
    // timegm reports failure as -1, so the second just before 1970 is refused too.
    return *out != std::time_t(-1);
}

// Splits at the first colon and the first equals sign, so a path may hold more of either, but a
// name cannot hold an equals sign. On false the entry may be half filled and should be dropped, as
// main does.
bool parseEntry(const std::string& text, Entry* entry)
{
    const std::size_t colon = text.find(':');
    const std::size_t equals = text.find('=');
    if (colon == std::string::npos || equals == std::string::npos || equals < colon)
        return false;
    const std::string kind = text.substr(0, colon);
    entry->name = text.substr(colon + 1, equals - colon - 1);
    const std::string value = text.substr(equals + 1);
    // Writer::add treats the text before each slash as a folder, so a leading slash would create a
    // folder named "/" and a trailing one would leave no file name.
    if (entry->name.empty() || entry->name.front() == '/' || entry->name.back() == '/')
        return false;
    if (kind == "file") {
        entry->path = value;
        return !value.empty();
    }
    if (kind != "pack")
        return false;
    entry->pack = true;
    unsigned long long size = 0;
    unsigned long long seed = 0;
    int used = 0;
    // %n is not counted in sscanf's result, so 2 means both numbers were read, and used is then
    // the offset just past the seed. For "1048576:7:beta" used is 9, where the second colon starts
    // the edition.
    if (std::sscanf(value.c_str(), "%llu:%llu%n", &size, &seed, &used) != 2 || size == 0)
        return false;
    if (value[std::size_t(used)] == ':')
        entry->edition = value.substr(std::size_t(used) + 1);
    else if (value[std::size_t(used)] != '\0')
        return false;
    entry->size = size;
    entry->seed = seed;
    return true;
}

// Call ok() first, then add() for each entry, then close(); stop at the first false and ask
// error() for the reason.
class Writer
{
public:
    Writer(const std::string& path, std::time_t mtime)
        : m_archive(archive_write_new(), archive_write_free), m_mtime(mtime)
    {
        m_ok = archive_write_set_format_zip(m_archive.get()) == ARCHIVE_OK &&
               archive_write_open_filename(m_archive.get(), path.c_str()) == ARCHIVE_OK;
    }

    bool ok() const { return m_ok; }
    // The library may have no message, for instance when reading a source file fell short, hence
    // the fallback text.
    const char* error()
    {
        const char* text = archive_error_string(m_archive.get());
        return text ? text : "the archive writer failed";
    }

    bool add(const Entry& entry)
    {
        // For "a/b/c.txt" this visits "a/" and "a/b/". insert().second is true only the first time
        // a folder is seen, so entries sharing folders write each one once.
        for (std::size_t slash = entry.name.find('/'); slash != std::string::npos;
             slash = entry.name.find('/', slash + 1))
            if (m_folders.insert(entry.name.substr(0, slash + 1)).second &&
                !header(entry.name.substr(0, slash + 1), AE_IFDIR, 0755, 0, false))
                return false;
        return entry.pack ? addPack(entry) : addFile(entry);
    }

    // Closing writes the zip's central directory, so its result matters as much as that of the
    // data writes.
    bool close() { return archive_write_close(m_archive.get()) == ARCHIVE_OK; }

private:
    bool header(const std::string& name, unsigned type, int mode, std::uint64_t size, bool store)
    {
        // Chosen per entry: these, unlike the format's options, work between entries.
        if ((store ? archive_write_zip_set_compression_store(m_archive.get())
                   : archive_write_zip_set_compression_deflate(m_archive.get())) != ARCHIVE_OK)
            return false;
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       archive_entry_free);
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), type);
        archive_entry_set_perm(entry.get(), mode_t(mode));
        archive_entry_set_size(entry.get(), la_int64_t(size));
        // The time comes from the command line and the owner is fixed at 0, so neither the source
        // file's own date nor its owner reaches the zip.
        archive_entry_set_mtime(entry.get(), m_mtime, 0);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        return archive_write_header(m_archive.get(), entry.get()) == ARCHIVE_OK;
    }

    bool write(const char* data, std::size_t size)
    {
        return archive_write_data(m_archive.get(), data, size) == la_ssize_t(size);
    }

    bool addFile(const Entry& entry)
    {
        struct stat info
        {
        };
        std::ifstream in(entry.path, std::ios::binary);
        if (::stat(entry.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !in) {
            std::fprintf(stderr, "boiskor-sample-pack: cannot read %s\n", entry.path.c_str());
            return false;
        }
        const int mode = (info.st_mode & S_IXUSR) ? 0755 : 0644;
        if (!header(entry.name, AE_IFREG, mode, std::uint64_t(info.st_size), false))
            return false;
        std::vector<char> buffer(1 << 20);
        std::uint64_t left = std::uint64_t(info.st_size);
        // Copies exactly the size given in the header. If the file shrinks meanwhile the read
        // fails; if it grows, the extra bytes are left out.
        while (left > 0) {
            const std::size_t chunk = std::size_t(std::min<std::uint64_t>(left, buffer.size()));
            if (!in.read(buffer.data(), std::streamsize(chunk)) || !write(buffer.data(), chunk))
                return false;
            left -= chunk;
        }
        return true;
    }

    bool addPack(const Entry& entry)
    {
        if (!header(entry.name, AE_IFREG, 0644, entry.size, true))
            return false;
        const std::set<std::uint64_t> changed = editionChanges(entry);
        // Mixing in the pack's seed gives packs with different seeds different noise under the
        // same edition.
        const std::uint64_t editionSeed = fnv1a(entry.edition) ^ entry.seed;
        std::vector<char> region(regionBytes);
        for (std::uint64_t at = 0; at < entry.size; at += regionBytes) {
            const std::size_t size = std::size_t(std::min(regionBytes, entry.size - at));
            const bool rewritten = changed.count(at / regionBytes) != 0;
            fillNoise(rewritten ? editionSeed : entry.seed, at, region.data(), size);
            if (!write(region.data(), size))
                return false;
        }
        return true;
    }

    std::unique_ptr<archive, int (*)(archive*)> m_archive;
    std::time_t m_mtime;
    std::set<std::string> m_folders;
    bool m_ok = false;
};

int misuse(const std::string& what)
{
    std::fprintf(stderr, "boiskor-sample-pack: %s\n%s", what.c_str(), usage);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Checking argc first makes argv[1] to argv[3] safe to read. Exactly 4 passes here and ends at
    // "no entries".
    if (argc < 4 || std::strcmp(argv[2], "--mtime") != 0)
        return misuse("the output and --mtime come first");
    const std::string output = argv[1];
    std::time_t mtime = 0;
    if (!parseTime(argv[3], &mtime))
        return misuse(std::string("not a UTC time: ") + argv[3]);
    std::vector<Entry> entries;
    for (int i = 4; i < argc; ++i) {
        Entry entry;
        if (!parseEntry(argv[i], &entry))
            return misuse(std::string("not an entry: ") + argv[i]);
        entries.push_back(entry);
    }
    if (entries.empty())
        return misuse("no entries");

    // Sits beside the output, so the rename stays on one file system and an earlier output
    // survives a failed run.
    const std::string part = output + ".part";
    Writer writer(part, mtime);
    bool written = writer.ok();
    for (std::size_t i = 0; written && i < entries.size(); ++i)
        written = writer.add(entries[i]);
    written = written && writer.close();
    // If written is still true, the rename failed and errno explains it; otherwise the writer
    // does.
    if (!written || std::rename(part.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "boiskor-sample-pack: cannot write %s: %s\n", output.c_str(),
                     written ? std::strerror(errno) : writer.error());
        std::remove(part.c_str());
        return 1;
    }
    return 0;
}
