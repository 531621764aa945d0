/*
 * Looks up a file of the page by URL path, inflates it into memory and names its content type.
 * find_asset returns a pointer into the generated table, which inflate_asset can then decode,
 * while content_type_for looks at the path's ending alone. Nothing is cached, so each call to
 * inflate_asset decodes again.
 */
#include "shell/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vexlo::shell {

const EmbeddedAsset* find_asset(std::string_view url_path) {
    // A request for "/?v=2#top" is cut to "/" and so becomes "/index.html".
    url_path = url_path.substr(0, url_path.find_first_of("?#"));
    if (url_path.empty() || url_path == "/") url_path = "/index.html";
    auto assets = embedded_assets();
    auto it = std::lower_bound(assets.begin(), assets.end(), url_path,
                               [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    // lower_bound gives the first path not less than the one asked for, so a miss lands on a
    // neighbour or on the end.
    if (it == assets.end() || it->path != url_path) return nullptr;
    return &*it;
}

core::Result<std::string> inflate_asset(const EmbeddedAsset& asset) {
    std::string out(asset.original_size, '\0');
    // Goes in as the room in out and comes back as the bytes written. A stream that decodes to
    // fewer bytes than original_size still counts as a success for the decoder; the comparison
    // below catches it.
    size_t decoded = out.size();
    auto rc = BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.original_size)
        return core::fail_with(std::string("arquivo da interface corrompido: ") + std::string(asset.path));
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".svg", "image/svg+xml; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
    }};
    for (const auto& [ext, type] : types)
        if (path.ends_with(ext)) return type;
    return "application/octet-stream";
}

}  // namespace vexlo::shell
