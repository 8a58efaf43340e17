#pragma once

// The server's SHA-256 of many files of one folder in one command, with a
// handful of processes for the whole batch rather than one command per file.
// Each file is opened once and hashed from that descriptor; its look through
// the descriptor after the hashing must equal the look at its name (links
// not followed) before it, and every folder on its way must be a folder that
// looked the same before and after: so the bytes hashed are of the file the
// name led to, through the listed folders, unchanged meanwhile. Text only:
// the command built, its output read.
//
// The output is the server's and trusted in nothing. Where a name of the
// batch is not UTF-8 it comes as hexadecimal (od), so that the name reaches
// the reader as the bytes it is; it is read line by line in three sections (looks,
// digests, looks), every line must be of its section's one shape and name a
// file asked for once, and a file whose lines are missing, odd, or show it
// other than listed or changing while hashed gets no digest, which never
// matches. Where the server has no stat there are no looks: each file is
// hashed twice, and only two equal digests count.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/remote_link/remote_files.hpp"

namespace quorvane::remote_link {

// One file of a batch: its path below the folder ("a/b"), and what the
// listing said of it.
using BatchFile = RemoteFiles::ListedFile;

// Whether rel can go in a batch: its looks are told apart by the name they
// end with, which stat writes raw, so a line break in it would split its
// line. Such a file, and an empty name, is hashed by a command of its own.
bool batchable(std::string_view rel);

// One command of a batch: the line sent, which of the files it asks for
// (files[first, first + count)), and the most output it may give.
struct DigestBatch {
    std::string command;
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t output_limit = 0;  // bytes
};

// The command for the batchable files from first on: as many as fit in one
// line (remote_sh_line), at least one. InvalidArgument when even the first
// does not fit, or holds a NUL.
DigestBatch next_digest_batch(const std::string& folder, const std::vector<BatchFile>& files, std::size_t first);

// What a batch's output gives: each file's digest (lower-case hexadecimal)
// in the order of files (the batch's own), "" for each that has none (see
// above); and whether the server gave no look at all (no stat there).
struct DigestBatchRead {
    std::vector<std::string> digests;
    bool without_looks = false;
};
DigestBatchRead read_digest_batch(std::string_view output, const std::vector<BatchFile>& files);

}  // namespace quorvane::remote_link
