// The page's files compiled into the launcher: the first screen's script and
// every chunk it or another chunk fetches later (the main screen, the dialogs,
// the reporting library) are served from the table, as scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "shell/page_assets.hpp"

namespace vexlo::shell {
namespace {

std::string inflated(std::string_view path) {
    const EmbeddedAsset* asset = find_asset(path);
    if (!asset) return {};
    return inflate_asset(*asset).value_or("");
}

// The file names of the chunks a script names ("chunk-<name>-<hash>.js").
std::set<std::string> chunks_named_in(const std::string& text) {
    static const std::regex chunk(R"(chunk-[A-Za-z0-9_-]+\.js)");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), chunk); it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    return names;
}

TEST(PageAssets, EveryChunkAScriptFetchesIsServedAsAScript) {
    std::string index = inflated("/");
    ASSERT_FALSE(index.empty());
    std::smatch entry;
    ASSERT_TRUE(std::regex_search(index, entry, std::regex(R"(/assets/index-[A-Za-z0-9_-]+\.js)"))) << index;

    // Follow the chunks from the scripts the page names (its own, and the
    // bundle it hands the first-paint script), as the web view would.
    std::set<std::string> seen;
    std::vector<std::string> pending;
    static const std::regex tag(R"re(<script[^>]*>)re");
    static const std::regex named(R"re( (?:src|data-entry)="([^"]+)")re");
    for (auto t = std::sregex_iterator(index.begin(), index.end(), tag); t != std::sregex_iterator(); ++t) {
        const std::string script = t->str();
        for (auto it = std::sregex_iterator(script.begin(), script.end(), named); it != std::sregex_iterator(); ++it)
            pending.push_back((*it)[1].str());
    }
    ASSERT_NE(std::ranges::find(pending, entry.str()), pending.end()) << index;
    while (!pending.empty()) {
        std::string path = pending.back();
        pending.pop_back();
        if (!seen.insert(path).second) continue;
        SCOPED_TRACE(path);
        ASSERT_NE(find_asset(path), nullptr);
        EXPECT_EQ(content_type_for(path), "text/javascript; charset=utf-8");
        std::string text = inflated(path);
        ASSERT_FALSE(text.empty());
        for (const std::string& name : chunks_named_in(text)) pending.push_back("/assets/" + name);
    }
    // Every script in the table is reachable that way: none is left unserved or unused.
    for (const EmbeddedAsset& asset : embedded_assets()) {
        if (asset.path.ends_with(".js")) {
            EXPECT_TRUE(seen.contains(std::string(asset.path))) << asset.path;
        }
    }
    EXPECT_GT(seen.size(), 1u) << "the page is one script";
}

// The page the launcher serves carries its content policy: its own files and
// the cloud only, no frames or plugins, no <base> that moves its relative
// addresses and no form that posts anywhere.
TEST(PageAssets, ThePageCarriesItsContentPolicy) {
    const std::string index = inflated("/");
    std::smatch meta;
    ASSERT_TRUE(std::regex_search(index, meta,
                                  std::regex(R"re(<meta http-equiv="Content-Security-Policy" content="([^"]*)")re")))
        << index;
    // The attribute holds the quotes as character references.
    const std::string policy = std::regex_replace(meta[1].str(), std::regex("&#39;"), "'");
    for (const char* directive :
         {"default-src 'self'", "frame-src 'none'", "object-src 'none'", "base-uri 'none'", "form-action 'none'"})
        EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
}

// The first screen's script leaves the error-reporting library to a chunk
// fetched after the first paint.
TEST(PageAssets, TheFirstScriptLeavesTheReportingLibraryToAChunk) {
    std::string index = inflated("/");
    std::smatch entry;
    ASSERT_TRUE(std::regex_search(index, entry, std::regex(R"(/assets/index-[A-Za-z0-9_-]+\.js)")));
    // The query parameter of every report the library sends.
    const std::string sdk = "sentry_key";
    EXPECT_EQ(inflated(entry.str()).find(sdk), std::string::npos);
    bool in_a_chunk = false;
    for (const EmbeddedAsset& asset : embedded_assets())
        if (asset.path.starts_with("/assets/chunk-") && inflated(asset.path).find(sdk) != std::string::npos)
            in_a_chunk = true;
    EXPECT_TRUE(in_a_chunk);
}

// The logo and the Latin letters of the page's font, which every first screen
// draws, are asked for with the page rather than after its script drew the
// screen; each names a file the launcher serves, with its type.
TEST(PageAssets, ThePageAsksAtOnceForWhatTheFirstScreensDraw) {
    const std::string index = inflated("/");
    struct Case {
        const char* what;
        std::regex link;
        std::string_view type;
    };
    const Case cases[] = {
        {"font",
         std::regex(
             R"re(<link rel="preload" href="(/assets/inter-latin-wght-normal-[A-Za-z0-9_-]+\.woff2)" as="font" type="font/woff2" crossorigin)re"),
         "font/woff2"},
        {"logo", std::regex(R"re(<link rel="preload" href="(/assets/logo\.png)" as="image")re"), "image/png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::smatch link;
        ASSERT_TRUE(std::regex_search(index, link, c.link)) << index;
        const EmbeddedAsset* asset = find_asset(link[1].str());
        ASSERT_NE(asset, nullptr) << link[1].str();
        EXPECT_EQ(content_type_for(asset->path), c.type);
    }
}

// The first screen is always the opening one: the page's markup already holds
// it, with the logo the launcher serves, so the window draws it while the
// bundle still loads. The markup names no other script than a small one of
// its own, served as a script, which logs that first paint under the start-up
// check and asks for the bundle once the page's load has ended: the web view
// draws nothing before that, and a script the markup named would be part of
// the load.
TEST(PageAssets, ThePageMarkupHoldsTheOpeningScreen) {
    const std::string index = inflated("/");
    std::smatch root;
    ASSERT_TRUE(std::regex_search(index, root, std::regex(R"re(<div id="root">([\s\S]*?)</div>\s*<script)re")))
        << index;
    const std::string screen = root[1].str();
    EXPECT_NE(screen.find("Abrindo…"), std::string::npos) << screen;
    EXPECT_NE(screen.find(R"(<img src="/assets/logo.png")"), std::string::npos) << screen;
    ASSERT_NE(find_asset("/assets/logo.png"), nullptr);

    std::smatch script;
    ASSERT_TRUE(std::regex_search(
        index, script,
        std::regex(R"re(<script src="(/assets/[A-Za-z0-9_-]+\.js)" data-entry="/assets/index-[A-Za-z0-9_-]+\.js">)re")))
        << index;
    EXPECT_EQ(index.find("type=\"module\""), std::string::npos) << index;
    const EmbeddedAsset* asset = find_asset(script[1].str());
    ASSERT_NE(asset, nullptr) << script[1].str();
    EXPECT_EQ(content_type_for(asset->path), "text/javascript; charset=utf-8");
    EXPECT_NE(inflated(asset->path).find("interface: página carregada"), std::string::npos);
}

}  // namespace
}  // namespace vexlo::shell
