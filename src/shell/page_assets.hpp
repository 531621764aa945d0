// The page's files, built by the front end (ui/) and compiled into the
// executable brotli-compressed; each is inflated only when the web view asks
// for it. The table is generated at build time (embedded_assets.cpp) and never
// changes while the program runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vexlo::shell {

struct EmbeddedAsset {
    std::string_view path;      // "/index.html", "/assets/..."
    const unsigned char* data;  // brotli stream
    size_t size;                // compressed size
    size_t original_size;
};

// The generated table, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// The asset for a URL path ("/" is "/index.html"; a query or fragment is ignored).
const EmbeddedAsset* find_asset(std::string_view url_path);

// The file's bytes.
[[nodiscard]] core::Result<std::string> inflate_asset(const EmbeddedAsset& asset);

// The content type by extension, text types with "; charset=utf-8".
std::string_view content_type_for(std::string_view path);

}  // namespace vexlo::shell
