#include "testzip.h"

#include <QFile>
#include <archive.h>
#include <archive_entry.h>
#include <memory>

bool lkWriteZip(const QString& zipPath, const QList<LKZipEntry>& entries)
{
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    if (archive_write_set_format_zip(writer.get()) != ARCHIVE_OK ||
        archive_write_open_filename(writer.get(), QFile::encodeName(zipPath).constData()) !=
            ARCHIVE_OK)
        return false;

    for (const LKZipEntry& item : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       archive_entry_free);
        archive_entry_set_pathname_utf8(entry.get(), item.path.toUtf8().constData());
        archive_entry_set_perm(entry.get(), mode_t(item.mode));
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (item.kind) {
        case LKZipEntry::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), item.content.size());
            break;
        case LKZipEntry::folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_size(entry.get(), 0);
            break;
        case LKZipEntry::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink_utf8(entry.get(), item.target.toUtf8().constData());
            archive_entry_set_size(entry.get(), 0);
            break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
            return false;
        if (item.kind == LKZipEntry::file && !item.content.isEmpty() &&
            archive_write_data(writer.get(), item.content.constData(),
                               size_t(item.content.size())) != item.content.size())
            return false;
    }
    return archive_write_close(writer.get()) == ARCHIVE_OK;
}
