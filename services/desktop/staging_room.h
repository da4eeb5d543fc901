// Whether the server's temporary folder can take an upload now. An upload
// is staged there, and a body past what the server keeps in memory is kept
// there as it arrives; asked before the body is, so that a folder that can
// take nothing is answered as the server's own failure in its JSON, before
// the client sends its body, rather than by the server layer's bare refusal
// once the body is on its way.
#pragma once

namespace qel::desktop {

// Returns when the temporary folder can hold a file with one byte in it
// now; otherwise throws that failure as the server's own
// (http::OwnFilesFailure, naming the folder: a folder missing or a file,
// read-only, full). Nothing is left in the folder either way.
void check_staging_room();

}  // namespace qel::desktop
