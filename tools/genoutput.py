"""Output helpers shared by the code generators run at build time (xdrgen, msggen)."""

import os


def write_if_changed(path, text):
    """Writes text to path unless the file already holds it, so that an unchanged output keeps
    its time stamp and nothing that depends on it is rebuilt; the write replaces the file whole."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
