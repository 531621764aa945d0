/*
 * Turns the JSON of an install request into typed steps and an outcome back into JSON. A request
 * is read in two passes over its sorted keys, first its own fields and then the plan's, and each
 * entry of the steps array goes through read_install_step, which looks up the kind's position in a
 * name table and builds the matching step. That position ties the table, the switch and the
 * variant together. The status texts come in two spellings, one for the log and one for JSON.
 */
#include "install/plan.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vexlo::install {

namespace {

// The order is a contract: step_kind_name indexes this table with the variant's own index, and
// step_of_kind switches on the same number. A new kind must take the same position in all three,
// or steps are built or named as another kind.
constexpr std::array<std::string_view, 9> kKindNames = {"backup",  "stop",       "archive", "extract",    "swap",
                                                        "migrate", "run_script", "start",   "healthcheck"};

// An explicit null counts as no value, just like an absent key; anything else has to pass as a
// string.
std::optional<std::string> read_opt_string(const core::JsonDoc& doc, const core::Json& v) {
    if (v.is_null()) return std::nullopt;
    return core::json_as_string(doc, v);
}

// The index is a position in kKindNames: "swap" is found at 4 and gives step::Swap. Timeouts are
// in milliseconds, and the default stands in for an absent key, so a migrate step without
// timeout_ms gets 600000, ten minutes.
InstallStep step_of_kind(size_t index, const core::ObjectReader& r) {
    switch (index) {
        case 0: return step::Backup{};
        case 1: return step::Stop{r.req_string("service")};
        case 2: return step::Archive{};
        case 3: return step::Extract{};
        case 4: return step::Swap{};
        case 5: return step::Migrate{r.u64_or("timeout_ms", 600000)};
        case 6: {
            // Read before the timeout, so a step with both fields wrong is reported for its path.
            std::string path = r.req_string("path");
            return step::RunScript{std::move(path), r.u64_or("timeout_ms", 300000)};
        }
        case 7: return step::Start{r.req_string("service")};
        // Index 8, healthcheck; the caller has already ruled out names that are not in the table.
        default: {
            std::string url = r.req_string("url");
            return step::Healthcheck{std::move(url), r.u64_or("timeout_ms", 60000)};
        }
    }
}

}  // namespace

std::string_view step_kind_name(const InstallStep& s) { return kKindNames[s.index()]; }

std::string_view status_log_name(InstallStatus s) {
    switch (s) {
        case InstallStatus::Succeeded: return "Succeeded";
        case InstallStatus::RolledBack: return "RolledBack";
        case InstallStatus::Failed: return "Failed";
        case InstallStatus::Cancelled: return "Cancelled";
    }
    // Reached only by a value outside the enumerators; it then reads as a failure, not as a
    // success.
    return "Failed";
}

std::string_view status_json_text(InstallStatus s) {
    switch (s) {
        case InstallStatus::Succeeded: return "succeeded";
        case InstallStatus::RolledBack: return "rolled_back";
        case InstallStatus::Failed: return "failed";
        case InstallStatus::Cancelled: return "cancelled";
    }
    return "failed";
}

InstallStep read_install_step(const core::JsonDoc& doc, const core::Json& value) {
    if (!value.is_object())
        core::json_fail_at(doc,
                           fmt::format("invalid type: {}, expected internally tagged enum InstallStep",
                                       core::describe_json_value(value)),
                           &value);
    core::ObjectReader r(doc, value, "InstallStep");
    const core::Json& kind = r.req_value("kind");
    if (!kind.is_string())
        core::json_fail_at(
            doc, fmt::format("invalid type: {}, expected variant identifier", core::describe_json_value(kind)), &kind);
    const std::string text = kind.get<std::string>();
    auto it = std::find(kKindNames.begin(), kKindNames.end(), text);
    if (it == kKindNames.end()) {
        std::string list;
        for (auto name : kKindNames) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", name);
        core::json_fail_at(doc, fmt::format("unknown variant `{}`, expected one of {}", text, list), &kind);
    }
    return step_of_kind(static_cast<size_t>(it - kKindNames.begin()), r);
}

core::Result<InstallRequest> install_request_from_json(const core::Json& value) {
    return core::read_record_value(value, [](const core::JsonDoc& doc, const core::Json& root) {
        core::ObjectReader r(doc, root, "InstallRequest");
        // The request's own keys are judged first, in ascending key order; the
        // plan's keys wait until every key of the object has been seen.
        std::vector<std::pair<std::string, const core::Json*>> keys;
        // The pointers refer into root, so nothing here may outlive or change it.
        for (auto it = root.begin(); it != root.end(); ++it) keys.emplace_back(it.key(), &it.value());
        // Sorting makes the first reported error independent of the order in the input: with both
        // sha256 and url of the wrong type, sha256 is the one named.
        std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

        InstallRequest req;
        std::optional<std::string> url, sha256;
        std::vector<std::pair<std::string, const core::Json*>> rest;
        for (const auto& [key, v] : keys) {
            if (key == "releaseId") req.releaseId = read_opt_string(doc, *v);
            else if (key == "url") url = core::json_as_string(doc, *v);
            else if (key == "sha256") sha256 = core::json_as_string(doc, *v);
            else if (key == "signature") req.signature = read_opt_string(doc, *v);
            else rest.emplace_back(key, v);
        }
        // The dereferences below rely on missing() not returning.
        if (!url) r.missing("url");
        if (!sha256) r.missing("sha256");
        req.url = std::move(*url);
        req.sha256 = std::move(*sha256);

        std::optional<std::string> app, to_version;
        std::optional<std::vector<InstallStep>> steps;
        // A key that neither pass knows ends up here and is passed over without an error.
        for (const auto& [key, v] : rest) {
            if (key == "app") app = core::json_as_string(doc, *v);
            else if (key == "fromVersion") req.plan.fromVersion = read_opt_string(doc, *v);
            else if (key == "toVersion") to_version = core::json_as_string(doc, *v);
            else if (key == "steps") {
                if (!v->is_array())
                    core::json_fail_at(
                        doc, fmt::format("invalid type: {}, expected a sequence", core::describe_json_value(*v)), v);
                std::vector<InstallStep> list;
                for (const auto& e : *v) list.push_back(read_install_step(doc, e));
                // An empty array still sets steps, so a plan with no steps is accepted while an
                // absent key is refused.
                steps = std::move(list);
            }
        }
        if (!app) r.missing("app");
        if (!to_version) r.missing("toVersion");
        if (!steps) r.missing("steps");
        req.plan.app = std::move(*app);
        req.plan.toVersion = std::move(*to_version);
        req.plan.steps = std::move(*steps);
        return req;
    });
}

std::string install_outcome_to_json(const InstallOutcome& o) {
    core::Json j = core::Json::object();
    j["status"] = std::string(status_json_text(o.status));
    j["failedStep"] = core::json_opt(o.failedStep);
    j["error"] = core::json_opt(o.error);
    j["backupId"] = core::json_opt(o.backupId);
    // Created before the loop so that an outcome without recovery lines still carries the key, as
    // an empty array.
    j["recovery"] = core::Json::array();
    for (const auto& line : o.recovery) j["recovery"].push_back(line);
    return core::to_compact(j);
}

}  // namespace vexlo::install
