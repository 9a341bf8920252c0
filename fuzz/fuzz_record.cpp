#include "install/place/record.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Besides the sanitizers: a record that reads must read back the same after the launcher
// writes it, or the installed build would change identity across one save.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<LKInstalled> record = lkDecodeInstalled(text);
    if (!record)
        return 0;
    const QByteArray written = lkEncodeInstalled(*record);
    const std::optional<LKInstalled> again = lkDecodeInstalled(written);
    if (!again || *again != *record) {
        std::fprintf(stderr, "the record does not survive being written back:\n%s\n",
                     written.constData());
        std::abort();
    }
    return 0;
}
