// A checksum manifest (it can come from another machine), read and then
// verified against a small tree: no key may make the check read outside it.

#include <cstdlib>

#include "fuzz_support.hpp"
#include "quorvane/transfer/digest_ledger.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::fs::path root = [] {
        const auto dir = fuzz::fuzz_home() / "tree";
        fuzz::fs::create_directories(dir / "sub");
        const std::uint8_t text[] = "hello\n";
        fuzz::write_file(dir / "a.txt", text, 6);
        fuzz::write_file(dir / "sub" / "b.bin", text, 3);
        return dir;
    }();
    const auto path = fuzz::fuzz_home() / "manifest.json";
    fuzz::write_file(path, data, size);
    try {
        const auto manifest = transfer::load_manifest(path.string());
        const auto result = transfer::verify_manifest(root.string(), manifest, {"*.tmp"});
        (void)result.to_dict();
    } catch (const Error&) {
    }
    return 0;
}
