#!/usr/bin/python3
"""Installs Borv for the user who runs it under a prefix (default ~/.local), and removes
exactly that install again.

    installer.py install PROGRAM [PREFIX]    what make install (and cmake --install) runs
    installer.py uninstall [PREFIX]          what make uninstall and scripts/uninstall run

The program is installed stripped of its symbols and debug information (objcopy). A prefix
that the menu entry cannot name, or one that holds a link or a file where the install needs
a folder, is refused before anything is written. The install keeps a record in the
program's folder: each file's size and SHA-256, the launcher link's target, the folders it
made with their inode numbers. The uninstall walks the prefix one folder at a time, each
opened with O_NOFOLLOW relative to the one before, and removes an entry only while it is
still what the record says; anything changed since is kept and named. Nothing outside the
prefix is removed, whatever the record says.
"""
import errno
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# The menu entry's id, which is also the software centre's component id: reverse-DNS, as
# AppStream asks. The project has no domain of its own yet; ".invalid" is one that can
# never belong to anyone else. The program names its entry by the same id (desktop/app-id).
with open(os.path.join(HERE, "app-id"), encoding="ascii") as id_file:
    APP_ID = id_file.read().strip()

PROGRAM = "lib/borv/borvwaved"
LAUNCHER = "bin/borvwaved"
LAUNCHER_TARGET = "../lib/borv/borvwaved"  # relative, so that the prefix may move
RECORD = "lib/borv/install-record.txt"
SCRATCH = "lib/borv/dummy.wav"  # the preview writes it beside the program
ENTRY = f"share/applications/{APP_ID}.desktop"
METAINFO = f"share/metainfo/{APP_ID}.metainfo.xml"
SOURCES = {  # installed path -> file beside this one
    "share/icons/hicolor/scalable/apps/borvwaved.svg": "borvwaved.svg",
    "share/icons/hicolor/48x48/apps/borvwaved.png": "borvwaved.png",
}
RECORD_VERSION = 2


def folders_of(paths):
    """Every folder the paths lie in, parents first."""
    out = []
    for path in paths:
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folder = "/".join(parts[:i])
            if folder not in out:
                out.append(folder)
    return out


LAYOUT_FILES = [PROGRAM, LAUNCHER, ENTRY, METAINFO, *SOURCES]
LAYOUT_FOLDERS = folders_of(LAYOUT_FILES)
# A record may name no more than an install of this program writes.
KNOWN_FILES = set(LAYOUT_FILES)
KNOWN_FOLDERS = {"."} | set(LAYOUT_FOLDERS)


class Refused(Exception):
    """Told to the user as it stands."""


class Halfway(Exception):
    """Some files are in place and others not."""


class Blocked(Exception):
    """A step of a path inside the prefix is a link, or a file where a folder should be; or
    the record is not one an install writes."""

    def __init__(self, path, what):
        super().__init__(path)
        self.path, self.what = path, what


# ---- the prefix --------------------------------------------------------------------------


def check_prefix(raw, for_install):
    """The prefix as given with doubled and trailing slashes dropped, or Refused."""
    if raw == "":
        raise Refused("PREFIX is empty: leave it out for ~/.local, or name a folder")
    if any(ord(c) < 32 or ord(c) == 127 for c in raw):
        raise Refused(f"PREFIX {raw!r} holds a line break or another control character, "
                      "which a menu entry cannot name")
    if not raw.startswith("/"):
        raise Refused(f"PREFIX must be an absolute path, not {raw!r} "
                      f"(for a folder here: PREFIX=\"$PWD/{raw}\")")
    parts = [p for p in raw.split("/") if p]
    if any(p in (".", "..") for p in parts):
        raise Refused(f"PREFIX {raw!r} holds . or .. as a folder name; name the folder "
                      "itself")
    if for_install:
        try:
            raw.encode("utf-8")
        except UnicodeEncodeError:
            raise Refused(f"PREFIX {raw!r} is not UTF-8 text, as a menu entry "
                          "must be") from None
        # The Desktop Entry format names a % as %%, but GLib (2.74), which most menus
        # use, looks for the program under the path with %% still doubled and hides it.
        if "%" in raw:
            raise Refused(f"PREFIX {raw!r} holds a %, from which GLib's menus (2.74) "
                          "cannot start a program")
    return "/" + "/".join(parts)


def prefix_argument(args, for_install):
    if args:
        return check_prefix(args[0], for_install)
    home = os.environ.get("HOME", "")
    if not home.startswith("/"):
        raise Refused("HOME is not an absolute folder; give PREFIX=/some/folder")
    return check_prefix(home + "/.local", for_install)


def shown(prefix, path):
    """A path inside the prefix as the user reads it."""
    return prefix if path == "." else prefix.rstrip("/") + "/" + path


# ---- a walk that never follows a link ----------------------------------------------------

DIR_FLAGS = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# Without O_NONBLOCK, a named pipe put where a file was would hold the open until a writer came.
READ_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
WRITE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def lstat_at(dir_fd, name):
    try:
        return os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def describe(dir_fd, name, st):
    if st is None:
        return "missing"
    if stat.S_ISLNK(st.st_mode):
        return f"a link to {os.readlink(name, dir_fd=dir_fd)}"
    if stat.S_ISDIR(st.st_mode):
        return "a folder"
    if stat.S_ISFIFO(st.st_mode):
        return "a named pipe (FIFO)"
    if stat.S_ISSOCK(st.st_mode):
        return "a socket"
    if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
        return "a device"
    return "a file" if stat.S_ISREG(st.st_mode) else "neither a file nor a folder"


def same(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


class Tree:
    """The folders under the prefix, each opened from its parent without following a link."""

    def __init__(self, root_fd):
        self.fds = {".": root_fd}

    def folder(self, path, made=None):
        """The folder's fd ('.' is the prefix), None if it does not exist, Blocked if a step
        is a link or a file. With made (a list), missing folders are made and listed."""
        if path in self.fds:
            return self.fds[path]
        parent, _, name = path.rpartition("/")
        parent_fd = self.folder(parent or ".", made)
        if parent_fd is None:
            return None
        st = lstat_at(parent_fd, name)
        if st is None and made is not None:
            os.mkdir(name, 0o755, dir_fd=parent_fd)
            made.append(path)
        elif st is None:
            return None
        elif not stat.S_ISDIR(st.st_mode):
            raise Blocked(path, describe(parent_fd, name, st))
        try:
            fd = os.open(name, DIR_FLAGS, dir_fd=parent_fd)
        except OSError as e:
            if e.errno not in (errno.ELOOP, errno.ENOTDIR):
                raise
            raise Blocked(path, describe(parent_fd, name, lstat_at(parent_fd, name))) from None
        self.fds[path] = fd
        return fd

    def split(self, path):
        """(fd of the folder, name) of a path's last step."""
        parent, _, name = path.rpartition("/")
        return self.folder(parent or "."), name

    def inode(self, path):
        return os.fstat(self.fds[path]).st_ino

    def forget(self, path):
        fd = self.fds.pop(path, None)
        if fd is not None and path != ".":
            os.close(fd)

    def close(self):
        for path in list(self.fds):
            self.forget(path)


def open_prefix(root):
    """The prefix's own path is the user's and may lead through links; None if missing."""
    try:
        return os.open(root, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except NotADirectoryError:
        raise Refused(f"{root} is not a folder") from None


# ---- the record --------------------------------------------------------------------------


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Record:
    """What one install wrote under the prefix."""

    def __init__(self):
        self.files = {}    # path -> (size, SHA-256)
        self.links = {}    # path -> target
        self.folders = {}  # path -> inode
        self.parents = {}  # how far above the prefix -> inode, for parents the install made
        self.rejected = []  # lines that name what no install writes

    def text(self):
        lines = ["# What make install wrote under this prefix: make uninstall removes an",
                 "# entry only while it is still as listed here.",
                 f"version {RECORD_VERSION}"]
        lines += [f"up {inode} {level}" for level, inode in sorted(self.parents.items())]
        lines += [f"dir {inode} {path}" for path, inode in self.folders.items()]
        lines += [f"file {size} {digest} {path}"
                  for path, (size, digest) in self.files.items()]
        lines += [f"link {target} {path}" for path, target in self.links.items()]
        return "\n".join(lines) + "\n"

    @classmethod
    def parse(cls, text):
        record = cls()
        lines = [ln for ln in text.splitlines() if ln and not ln.startswith("#")]
        first = lines.pop(0) if lines else ""
        if first != f"version {RECORD_VERSION}":
            raise Blocked(RECORD, f"a record beginning {first!r} (not 'version "
                                  f"{RECORD_VERSION}')")
        for line in lines:
            if not record.add(line):
                record.rejected.append(line)
        return record

    def add(self, line):
        kind, _, rest = line.partition(" ")
        fields = rest.split(" ")
        try:
            if kind == "file" and len(fields) == 3 and fields[2] in KNOWN_FILES \
                    and fields[2] != LAUNCHER:
                self.files[fields[2]] = (int(fields[0]), fields[1])
            elif kind == "link" and fields == [LAUNCHER_TARGET, LAUNCHER]:
                self.links[LAUNCHER] = LAUNCHER_TARGET
            elif kind == "dir" and len(fields) == 2 and fields[1] in KNOWN_FOLDERS:
                self.folders[fields[1]] = int(fields[0])
            elif kind == "up" and len(fields) == 2 and int(fields[1]) > 0:
                self.parents[int(fields[1])] = int(fields[0])
            else:
                return False
        except ValueError:
            return False
        return True


def read_record(tree):
    """The record under the prefix, or None if there is none."""
    fd = tree.folder(os.path.dirname(RECORD))
    if fd is None:
        return None
    name = os.path.basename(RECORD)
    st = lstat_at(fd, name)
    if st is None:
        return None
    if not stat.S_ISREG(st.st_mode):
        raise Blocked(RECORD, describe(fd, name, st))
    try:
        rfd = os.open(name, READ_FLAGS, dir_fd=fd)
    except FileNotFoundError:
        return None
    except OSError as e:
        if e.errno not in (errno.ELOOP, errno.ENXIO):
            raise
        raise Blocked(RECORD, describe(fd, name, lstat_at(fd, name))) from None
    with os.fdopen(rfd, "rb") as f:
        now = os.fstat(f.fileno())
        if not stat.S_ISREG(now.st_mode):
            raise Blocked(RECORD, describe(fd, name, now))
        return Record.parse(f.read().decode("utf-8", "replace"))


# ---- removing what a record lists --------------------------------------------------------


class Removal:
    """Removes entries of a record that are still as it says, naming what it keeps."""

    def __init__(self, tree, prefix):
        self.tree, self.prefix, self.kept = tree, prefix, []

    def keep(self, path, why):
        self.kept.append(path)
        print(f"uninstall: kept {shown(self.prefix, path)}: {why}", file=sys.stderr)

    def reject(self, line):
        self.kept.append(line)
        print(f"uninstall: left alone what the record's line {line!r} names: no install "
              "writes that", file=sys.stderr)

    def removed(self, path):
        print(f"-- Removed: {shown(self.prefix, path)}")

    def entry(self, path, check):
        """Removes a file or link for which check(fd, name, lstat) finds nothing changed."""
        try:
            fd, name = self.tree.split(path)
        except Blocked as e:
            return self.keep(path, f"{shown(self.prefix, e.path)} is {e.what}, not the "
                                   "folder the install wrote into")
        st = None if fd is None else lstat_at(fd, name)
        if st is None:
            return None
        why = check(fd, name, st)
        if why:
            return self.keep(path, why)
        # What is unlinked must be what was checked, not something put there meanwhile.
        now = lstat_at(fd, name)
        if now is None or not same(now, st):
            return self.keep(path, "it changed while it was being checked")
        os.unlink(name, dir_fd=fd)
        return self.removed(path)

    def file(self, path, size, digest):
        def check(fd, name, st):
            if not stat.S_ISREG(st.st_mode):
                return f"it is {describe(fd, name, st)} now, not the file the install wrote"
            try:
                ffd = os.open(name, READ_FLAGS, dir_fd=fd)
            except OSError as e:
                return f"it cannot be read ({e.strerror})"
            with os.fdopen(ffd, "rb") as f:
                if not same(os.fstat(f.fileno()), st):
                    return "it changed while it was being checked"
                data = f.read()
            if len(data) != size or sha256(data) != digest:
                return "its content changed since the install"
            return None
        self.entry(path, check)

    def link(self, path, target):
        def check(fd, name, st):
            if not stat.S_ISLNK(st.st_mode):
                return f"it is {describe(fd, name, st)} now, not the link the install made"
            now = os.readlink(name, dir_fd=fd)
            return None if now == target else f"it now leads to {now}, not to {target}"
        self.entry(path, check)

    def scratch(self):
        def check(fd, name, st):
            if stat.S_ISREG(st.st_mode):
                return None
            return f"it is {describe(fd, name, st)}, not the program's scratch file"
        self.entry(SCRATCH, check)

    def listed(self, record):
        for path, (size, digest) in record.files.items():
            self.file(path, size, digest)
        for path, target in record.links.items():
            self.link(path, target)

    def folder(self, path, inode):
        """Removes a folder the install made if it is still that folder and empty."""
        try:
            fd, name = self.tree.split(path)
        except Blocked:
            return  # what lies under it was kept and named already
        st = None if fd is None else lstat_at(fd, name)
        if st is None:
            return
        if not stat.S_ISDIR(st.st_mode) or st.st_ino != inode:
            self.keep(path, f"it is {describe(fd, name, st)}, no longer the folder the "
                            "install made")
            return
        self.tree.forget(path)
        try:
            os.rmdir(name, dir_fd=fd)
        except OSError as e:
            if e.errno not in (errno.ENOTEMPTY, errno.EEXIST):
                raise
            return  # something of the user's is in it
        self.removed(path + "/")


def remove_prefix(prefix, inode):
    """The prefix, found by its path: removed if it is the folder the install made (a folder,
    not a link, of the same inode) and empty."""
    parent, name = os.path.split(prefix)
    if not name:
        return False
    try:
        pfd = os.open(parent, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        st = lstat_at(pfd, name)
        if st is None or not stat.S_ISDIR(st.st_mode) or st.st_ino != inode:
            return False
        os.rmdir(name, dir_fd=pfd)
    except OSError:
        return False
    finally:
        os.close(pfd)
    print(f"-- Removed: {prefix}/")
    return True


def name_parents_left(prefix, parents):
    """The folders above the prefix that the install made stay, whatever the record says of
    them: an uninstall removes nothing outside the prefix. They are named, for the user."""
    left, above, level = [], prefix, 1
    while level in parents:
        above = os.path.dirname(above)
        try:
            st = os.stat(above, follow_symlinks=False)
        except OSError:
            break
        if not stat.S_ISDIR(st.st_mode) or st.st_ino != parents[level]:
            break
        left.append(above + "/")
        level += 1
    if left:
        print(f"uninstall: left {', '.join(left)} as they are, which the install made above "
              "the prefix: an uninstall removes nothing outside it (rmdir what is empty and "
              "yours to remove)")


def uninstall(args):
    prefix = prefix_argument(args, for_install=False)
    root_fd = open_prefix(prefix)
    tree = record = None
    if root_fd is not None:
        tree = Tree(root_fd)
        try:
            record = read_record(tree)
        except Blocked as e:
            raise Refused(f"{shown(prefix, e.path)} is {e.what}, not what the install "
                          "made; nothing removed") from None
    if record is None:
        print(f"uninstall: nothing of Borv is installed under {prefix} "
              f"(no {shown(prefix, RECORD)})")
        return 0
    removal = Removal(tree, prefix)
    for line in record.rejected:
        removal.reject(line)
    removal.listed(record)
    removal.scratch()
    fd, name = tree.split(RECORD)
    os.unlink(name, dir_fd=fd)
    removal.removed(RECORD)
    # Children first: in reverse order a path sorts after every path it holds.
    for path in sorted(record.folders, reverse=True):
        if path != ".":
            removal.folder(path, record.folders[path])
    tree.close()
    os.close(root_fd)
    if "." in record.folders and remove_prefix(prefix, record.folders["."]):
        name_parents_left(prefix, record.parents)
    if removal.kept:
        print(f"uninstall: {len(removal.kept)} listed entries left as they are (named "
              "above); remove them yourself if they are yours to remove", file=sys.stderr)
        return 1
    return 0


# ---- installing --------------------------------------------------------------------------


def exec_quoted(path):
    """Exec's quoting (the path in double quotes with ", `, $ and \\ escaped), then that of
    every string value of the file (each backslash doubled)."""
    quoted = '"' + "".join("\\" + c if c in '"`$\\' else c for c in path) + '"'
    return quoted.replace("\\", "\\\\")


def render(template, values):
    """The template with each @KEY@ replaced in one pass, so that a value (the prefix) that
    holds an @KEY@ of its own stays as it is."""
    with open(os.path.join(HERE, template), encoding="utf-8") as f:
        text = f.read()
    return re.sub(r"@([A-Z_]+)@", lambda m: values.get(m[1], m[0]), text).encode("utf-8")


def stripped(program):
    """The program without its symbol table and debug information, which stay in the build."""
    os.stat(program)  # a program that is not there is named as such, not as objcopy's failure
    objcopy = shutil.which("objcopy")
    if objcopy is None:
        raise Refused("objcopy (Debian's binutils), which strips the program as it is "
                      "installed, is missing: run scripts/install-deps")
    with tempfile.TemporaryDirectory(prefix="borv-install.") as work:
        out = os.path.join(work, "borvwaved")
        run = subprocess.run([objcopy, "--strip-all", os.path.abspath(program), out],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if run.returncode != 0:
            raise Refused(f"objcopy could not strip {program}: {run.stderr.strip()}")
        with open(out, "rb") as f:
            return f.read()


def contents(program, prefix):
    """Every entry the install writes: path -> (bytes, mode); the launcher link's are None."""
    out = {PROGRAM: (stripped(program), 0o755), LAUNCHER: (None, None)}
    launcher = shown(prefix, LAUNCHER)
    out[ENTRY] = (render("borvwaved.desktop.in", {
        "EXEC": exec_quoted(launcher),
        "TRYEXEC": launcher.replace("\\", "\\\\"),
    }), 0o644)
    out[METAINFO] = (render("borvwaved.metainfo.xml.in", {"APP_ID": APP_ID}), 0o644)
    for path, source in SOURCES.items():
        with open(os.path.join(HERE, source), "rb") as f:
            out[path] = (f.read(), 0o644)
    return out


def missing_parents(root):
    """The prefix's nearest existing folder, and the names to make below it in order."""
    names = []
    path = root
    while True:
        try:
            st = os.stat(path)
        except (FileNotFoundError, NotADirectoryError):
            if os.path.islink(path):
                raise Refused(f"{path} is a link that leads nowhere") from None
            path, name = os.path.split(path)
            names.insert(0, name)
            continue
        if not stat.S_ISDIR(st.st_mode):
            raise Refused(f"{path} is a file, where the install needs a folder")
        return path, names


def check_layout(tree, prefix, files):
    """Refused if a folder of the layout is a link or a file, or a file's place a folder."""
    try:
        for folder in LAYOUT_FOLDERS:
            tree.folder(folder)
        for path in files:
            fd, name = tree.split(path)
            st = None if fd is None else lstat_at(fd, name)
            if st is not None and stat.S_ISDIR(st.st_mode):
                raise Refused(f"{shown(prefix, path)} is a folder, where the install puts "
                              "a file")
    except Blocked as e:
        raise Refused(f"{shown(prefix, e.path)} is {e.what}, where the install needs a "
                      "folder: it writes only into real folders, never through a link") from None


class Writing:
    """Folders made and new files written, all undone if the install cannot finish."""

    def __init__(self):
        self.parents = []  # (path, inode) of the prefix and its parents made, outermost first
        self.made = []     # folders made under the prefix
        self.temps = []    # (folder fd, temporary name, final name)

    def make_prefix(self, base, names):
        """Makes the missing end of the prefix's path; the fd of the prefix."""
        fd = os.open(base, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        path = base
        for name in names:
            os.mkdir(name, 0o755, dir_fd=fd)
            path = os.path.join(path, name)
            inner = os.open(name, DIR_FLAGS, dir_fd=fd)
            os.close(fd)
            fd = inner
            self.parents.append((path, os.fstat(fd).st_ino))
        return fd

    def file(self, folder, name, data, mode):
        temp = f".{name}.installing-{os.getpid()}"
        fd = os.open(temp, WRITE_FLAGS, 0o600, dir_fd=folder)
        self.temps.append((folder, temp, name))
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            os.fchmod(f.fileno(), mode)

    def link(self, folder, name, target):
        temp = f".{name}.installing-{os.getpid()}"
        os.symlink(target, temp, dir_fd=folder)
        self.temps.append((folder, temp, name))

    def undo(self, tree):
        for folder, temp, _ in self.temps:
            os.unlink(temp, dir_fd=folder)
        for path in reversed(self.made):
            fd, name = tree.split(path)
            tree.forget(path)
            os.rmdir(name, dir_fd=fd)
        for path, _ in reversed(self.parents):
            os.rmdir(path)

    def commit(self):
        # Every new file is whole on disk; only now does each take the place of the old.
        try:
            for folder, temp, name in self.temps:
                os.rename(temp, name, src_dir_fd=folder, dst_dir_fd=folder)
        except OSError as e:
            raise Halfway(f"the install stopped halfway ({e.strerror}); run it again") \
                from None


def install(args):
    if not args:
        raise Refused("usage: installer.py install PROGRAM [PREFIX]")
    prefix = prefix_argument(args[1:], for_install=True)
    destdir = os.environ.get("DESTDIR", "")
    root = destdir.rstrip("/") + prefix if destdir else prefix
    files = contents(args[0], prefix)
    base, names = missing_parents(root)
    tree = Tree(open_prefix(root)) if not names else None
    earlier = None
    if tree is not None:
        check_layout(tree, prefix, files)
        try:
            earlier = read_record(tree)
        except Blocked as e:
            raise Refused(f"{shown(prefix, e.path)} is {e.what}, not the record an "
                          "install writes") from None

    record = Record()
    record.parents = earlier.parents if earlier else {}
    # Nothing has been written so far.
    writing = Writing()
    try:
        if tree is None:
            tree = Tree(writing.make_prefix(base, names))
        for path, (data, mode) in files.items():
            folder = tree.folder(os.path.dirname(path), made=writing.made)
            if path == LAUNCHER:
                writing.link(folder, os.path.basename(path), LAUNCHER_TARGET)
                record.links[path] = LAUNCHER_TARGET
            else:
                writing.file(folder, os.path.basename(path), data, mode)
                record.files[path] = (len(data), sha256(data))
        for level, (_, inode) in enumerate(reversed(writing.parents)):
            if level == 0:
                record.folders["."] = inode
            else:
                record.parents[level] = inode
        for path in writing.made:
            record.folders[path] = tree.inode(path)
        for path, inode in (earlier.folders.items() if earlier else ()):
            # Folders an earlier install made stay the install's own.
            if path not in record.folders and path in tree.fds:
                record.folders[path] = inode
        folder, name = tree.split(RECORD)
        writing.file(folder, name, record.text().encode("utf-8"), 0o644)
    except BaseException:
        if tree is not None:
            writing.undo(tree)
        raise
    writing.commit()  # the record last
    tree.close()
    for path in [*files, RECORD]:
        print(f"-- Installed: {shown(root, path)}")
    if shown(prefix, "bin") not in os.environ.get("PATH", "").split(":"):
        print(f"install: {shown(prefix, 'bin')} is not on PATH; the menu entry works "
              "regardless")
    return 0


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    try:
        if command == "install":
            return install(argv[2:])
        if command == "uninstall":
            return uninstall(argv[2:])
        raise Refused("usage: installer.py install PROGRAM [PREFIX] | uninstall [PREFIX]")
    except Refused as e:
        print(f"{command or 'installer.py'}: {e}", file=sys.stderr)
        status = 2
    except OSError as e:
        where = f": {e.filename}" if e.filename else ""
        print(f"{command}: {e.strerror}{where}", file=sys.stderr)
        status = 1
    except Halfway as e:
        print(f"{command}: {e}", file=sys.stderr)
        return 1
    if command == "install":
        print("install: nothing was written", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
