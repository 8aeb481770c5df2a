// Runs each argument as a Python program in an interpreter of its own, one
// after the other in this one process: Py_Initialize, the program,
// Py_FinalizeEx. The interpreter reads its paths from the environment
// (PYTHONHOME, PYTHONPATH) as a plain embedding would.
//
// Exits 0 when every program ran without an exception and every
// finalisation succeeded; otherwise with the number of the first round that
// failed, after finalising it. A traceback is printed on standard error.
#include <Python.h>

#include <cstdio>

int main(int argc, char** argv) {
    for (int round = 1; round < argc; ++round) {
        Py_Initialize();
        const int ran = PyRun_SimpleString(argv[round]);
        const int finalised = Py_FinalizeEx();
        if (ran != 0 || finalised != 0) {
            std::fprintf(stderr, "embed_restart: round %d %s\n", round,
                         ran != 0 ? "raised" : "failed to finalise");
            return round;
        }
    }
    return 0;
}
