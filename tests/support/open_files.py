"""The files a process holds open in a folder, named there or not, read from
/proc/PID/fd (as open_files.h does for the C++ tests): for the tests that a
working file lies in the folder it should while it has no name there, and
goes with its owner. The test scripts import it from
QEL_SOURCE_DIR/tests/support."""
import os


def open_files_in(folder, pid=None):
    """What /proc/PID/fd shows for the files `pid` (this process when None)
    holds open directly in `folder` ("/tmp/x/#1234 (deleted)" for one
    without a name: each file shows apart), each once however many
    descriptors hold it, sorted; empty when the process is gone."""
    where = os.path.realpath(folder)
    descriptors = "/proc/%s/fd" % ("self" if pid is None else pid)
    found = set()
    try:
        names = os.listdir(descriptors)
    except OSError:
        return []
    for name in names:
        try:
            text = os.readlink(os.path.join(descriptors, name))
        except OSError:
            continue
        if text.startswith(where + "/") and "/" not in text[len(where) + 1:]:
            found.add(text)
    return sorted(found)


def has_no_name(shown):
    """Whether what open_files_in shows is a file without a name (made
    without one, or whose name is gone)."""
    return shown.endswith(" (deleted)")


def made_without_name(shown):
    """Whether it is a file made without a name at all (O_TMPFILE), not one
    whose name was removed."""
    return has_no_name(shown) and os.path.basename(shown).startswith("#")
