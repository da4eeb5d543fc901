// Decompress any container file: whole-file, raw, stream or bundle, chosen by
// the magic and the codec-id byte, with the output checked against the
// integrity trailer before it is put in place.
#pragma once

#include <iostream>
#include <string>

#include "container/codec_factory.h"

namespace qel {

// Writes the reconstructed input to `output_path` (for a bundle: the folder
// to extract into). Malformed input raises QELError (or the varint, UTF-8 and
// codec errors of the stream table); a digest mismatch raises QELError and
// leaves no output; input and output naming the same file are refused with
// SameFileError before anything is touched. An input that can be read only
// once (a pipe, a FIFO) is read once, kept in a scratch file for the reader
// of a bundle (ReplayableInput).
void decompress(const std::string& input_path, const std::string& output_path, std::ostream& out = std::cout,
                const CodecFactory& codecs = registry_codecs());

// The same for a container held open as `fd` (a regular file, read from its
// start whatever its offset), named `input_path` in messages: nothing is
// opened by name, so a file put at that name meanwhile is never read, and
// /proc is not needed. The output is a file of the caller's own, never the
// input. A bundle, whose reader opens it by name, is refused (QELError).
void decompress_open(int fd, const std::string& input_path, const std::string& output_path,
                     std::ostream& out = std::cout, const CodecFactory& codecs = registry_codecs());

// The same written to `output_fd`, a descriptor of the caller's (a pipe,
// say: written at its position, never replaced, left open), named
// `output_name` in messages: no path, and no /proc, is needed for the
// output either. Bytes reach it only once checked, but for a stream
// container, whose frames go out as they are decoded (its digest failing
// after them raises QELError, as for any direct target).
void decompress_open(int fd, const std::string& input_path, int output_fd, const std::string& output_name,
                     std::ostream& out = std::cout, const CodecFactory& codecs = registry_codecs());

}  // namespace qel
