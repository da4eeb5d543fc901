// The delta_qel program: "delta-qel tier|rehydrate|list TABLE [options]",
// Delta Lake data-file tiering, rehydration and listing. Exit status: 0 the
// command ran to its end (also with files that failed verification or were
// missing); 1 an error (message on standard error), e.g. a folder that is no
// Delta table, a tier or rehydrate refused because another run holds the
// table, standard output sent to a file of the table, or standard output
// refusing what was printed; 2 a usage error, or a conversion refused by
// the verification gate.
#pragma once

#include <string>
#include <vector>

namespace qel::delta {

// `words` is the whole argument vector, program name first.
int run_delta_qel(const std::vector<std::string>& words);

}  // namespace qel::delta
