/*
 * Gives the import and export tests a fixture that resets the state and then empties a work folder
 * under the test home, with helpers that build and write a state document there and turn a refused
 * import into a plain string.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "inventory_fixture.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/bundle_porter/bundle_porter.hpp"

namespace quorvane::testing {

using namespace quorvane::bundle_porter;

inline const std::string CA_KEY =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl ca@workstation";

inline fs::path work_dir() { return test_home() / "work"; }
inline fs::path doc_path() { return work_dir() / "in.json"; }

inline Json header() { return Json{{"__format", "quorvane_state"}, {"__version", 2}}; }

inline fs::path write_doc(const Json& doc) {
    write_text(doc_path(), to_pretty_json(doc));
    return doc_path();
}

// Returns an empty string when the import goes through. Only InvalidArgument is turned into text;
// an exception outside that type passes on and fails the test.
inline std::string import_error(const fs::path& path, const ImportOptions& options = {},
                                const Components& components = {}) {
    try {
        import_state(path, options, components);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

inline std::string policies_dir() { return (config::CONFIG_DIR() / "policies").string(); }

// Each case starts without a state directory and with an empty work folder.
class PorterTest : public StateDirTest {
protected:
    void SetUp() override {
        StateDirTest::SetUp();
        fs::remove_all(work_dir());
        fs::create_directories(work_dir());
    }
};

}  // namespace quorvane::testing
