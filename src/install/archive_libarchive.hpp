// What both readers of downloaded and backup archives share around libarchive.
#pragma once

#include <string>

#include <archive.h>

namespace vexlo::install {

struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

inline std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? std::string(s) : std::string("erro desconhecido do arquivo compactado");
}

}  // namespace vexlo::install
