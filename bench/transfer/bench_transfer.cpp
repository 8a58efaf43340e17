// Speed of manifest generation (hashing a tree) and of line-ending conversion.
// Targets: a manifest of a 1 GiB tree of 1,000 files hashes at least 1 GB/s on
// one core; the converting stream converts at least 500 MB/s.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorvane/base/process.hpp"
#include "quorvane/transfer/digest_ledger.hpp"
#include "quorvane/transfer/newline_mapper.hpp"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::transfer;

namespace {

constexpr int TREE_FILES = 1000;
constexpr std::size_t FILE_SIZE = 1 << 20;  // 1,000 x 1 MiB: about 1 GiB

// The tree is built once and removed when the program ends.
struct BenchTree {
    fs::path root;
    std::vector<std::string> files;

    // Writes the files from one block in memory, spread over 20 folders of 50 files each, and
    // keeps their paths for the sha256sum run.
    BenchTree() {
        std::string tmpl = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        std::string block(FILE_SIZE, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (int i = 0; i < TREE_FILES; ++i) {
            const fs::path dir = root / ("d" + std::to_string(i % 20));
            fs::create_directories(dir);
            const fs::path file = dir / ("f" + std::to_string(i) + ".bin");
            // Only the first byte varies, and the cast keeps the low eight bits of i, so file 256
            // holds the same bytes as file 0 under another path.
            block[0] = static_cast<char>(i);
            std::ofstream(file, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
            files.push_back(file.string());
        }
    }
    ~BenchTree() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built on the first call, so a run filtered to the conversion benchmarks writes no tree.
BenchTree& tree() {
    static BenchTree t;
    return t;
}

void BM_GenerateManifest(benchmark::State& state) {
    // Asked for before the loop, so that building the tree stays out of the timed part.
    const std::string root = tree().root.string();
    for (auto _ : state) {
        Json m = generate_manifest(root);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TREE_FILES * FILE_SIZE));
}
BENCHMARK(BM_GenerateManifest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// What a user would run instead: sha256sum over the same files, one process.
void BM_Sha256sumTool(benchmark::State& state) {
    if (!which("sha256sum")) {
        state.SkipWithError("sha256sum not installed");
        return;
    }
    std::vector<std::string> argv = {"sha256sum"};
    argv.insert(argv.end(), tree().files.begin(), tree().files.end());
    for (auto _ : state) {
        auto r = run_process(argv);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TREE_FILES * FILE_SIZE));
}
// The hashing happens in a child process, whose CPU time the benchmark's own thread does not show;
// the rate has to come from wall time.
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Source text with 60-byte lines in the given ending.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(const std::string& data) : data_(data) {}
    std::size_t read(char* buf, std::size_t max) override {
        // At the end of the data this is 0, and the returned 0 marks the end of the stream.
        const std::size_t n = std::min(max, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    // Held by reference, so the text must outlive the source; the static strings of text_with do.
    const std::string& data_;
    std::size_t pos_ = 0;
};

// Drops the bytes and adds up their number, so no cost of storing output enters the measurement.
class CountingSink : public ByteSink {
public:
    void write(std::string_view bytes) override { count += bytes.size(); }
    std::uint64_t count = 0;
};

// Each text is built once, by whole lines until it reaches 64 MiB: 59-byte lines for LF give
// 67,108,901 bytes, 60-byte lines for CRLF 67,108,920.
const std::string& text_with(std::string_view eol) {
    static std::string lf, crlf;
    std::string& text = eol == LF ? lf : crlf;
    if (text.empty()) {
        const std::string line(58, 'x');
        while (text.size() < (64u << 20)) text.append(line).append(eol);
    }
    return text;
}

void BM_ConvertStream(benchmark::State& state, std::string_view from, std::string_view to) {
    const std::string& input = text_with(from);
    for (auto _ : state) {
        // A source only moves forward, so each iteration needs a new one; a used one would give
        // nothing to convert.
        MemorySource src(input);
        CountingSink sink;
        convert_stream(src, sink, to);
        benchmark::DoNotOptimize(sink.count);
    }
    // Counts input bytes, whatever the conversion adds or removes.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK_CAPTURE(BM_ConvertStream, lf_to_crlf, LF, CRLF)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertStream, crlf_to_lf, CRLF, LF)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertStream, lf_unchanged, LF, LF)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
