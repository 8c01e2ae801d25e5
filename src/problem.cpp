// One way to say that something failed. See problem.h.
#include "problem.h"

#include <sysexits.h>

#include <cstdio>

#include "safe_text.h"

// Maps a problem's kind to an exit status and prints the problem on standard error; tellProblem
// returns that status, so a command can end with it directly.
int exitStatusOf(ProblemKind kind) {
    switch (kind) {
        case ProblemKind::FOR_A_PERSON: return 1;
        case ProblemKind::USAGE: return 2;
        case ProblemKind::TRY_LATER: return EX_TEMPFAIL;
    }
    return 1;
}

int tellProblem(const std::string& what, const Problem& problem) {
    std::fprintf(stderr, "pos: %s: %s\n", what.c_str(), terminalSafe(problem.message).c_str());
    return exitStatusOf(problem.kind);
}
