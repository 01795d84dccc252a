-- SLB.file: folder listings, status, links, trees, copies, renames, owner-only modes, the
-- inherit flag and the constants; checked against the stat command where it has the answer.
local vyk = require "vyk_core"
local test = require "luacheck"
local check, raises = test.ok, test.fails
local file = SLB.file

local tu = require "testutil"
local sh, read, write = tu.out, tu.read, tu.write

local root = sh("mktemp -d /tmp/vyk_file_lua_XXXXXX")
check(root:find("^/tmp/vyk_file_lua_") ~= nil, "temporary folder")
local function P(name) return root .. "/" .. name end

-- constants
check(file.S_IEXEC == 64 and file.S_IFMT == 0xF000 and file.S_IFCHR == 0x2000, "mode constants")
check(file.S_IFDIR == 0x4000 and file.S_IFREG == 0x8000 and file.S_IREAD == 256 and file.S_IWRITE == 128,
  "mode constants")
check(file.Separator == "/", "separator")
check(file.PATH_MAX == tonumber(sh("getconf PATH_MAX /")), "PATH_MAX of this system")
local t = file.type
check(t.UNKNOWN == 0 and t.FILE == 1 and t.DIR == 2 and t.LINK == 3 and t.OTHER == 4, "entry types")

-- times
check(file.FileTimestampToJTime(116444736000000000 + 10000) == 1, "FileTimestampToJTime")
check(file.FileTimestampToJTimeWindows(116444736000000000) == 0, "FileTimestampToJTimeWindows")
check(file.FileTimestampToJTime(0) == 0, "before 1970")
check(file.FileTimestampToJTimeUnix(1500000) == 1, "FileTimestampToJTimeUnix")

-- Dir
check(file.MakeDirectory(P("d"), 448, 0), "MakeDirectory")
write(P("d/one"), "1")
write(P("d/two"), "22")
check(file.MakeDirectory(P("d/sub"), 448, 0), "MakeDirectory sub")
do
  local first, names, types = file.Dir(P("d"))
  check(first == nil and #names == 3 and #types == 3, "Dir: three entries")
  local seen = {}
  for i, name in ipairs(names) do seen[name] = types[i] end
  check(seen.one == t.FILE and seen.two == t.FILE and seen.sub == t.DIR, "Dir: types")
  first, names, types = file.Dir(P("missing"))
  check(first == "error:3:" and #names == 0 and #types == 0, "Dir of a missing folder: " .. tostring(first))
  first, names = file.Dir(P("d/"))
  check(first == nil and #names == 3, "Dir with a trailing separator")
  raises("bad argument #1", file.Dir)
  raises("bad argument #1", file.Dir, {})
end

-- DirectoryStyle
for _, case in ipairs({
  { "a", 1, "a/" }, { "a", nil, "a/" }, { "a", -1, "a" }, { "a/", -1, "a" }, { "a/", nil, "a" },
  { "a/", 1, "a/" }, { "", 1, "" }, { "", nil, "" }, { "a\255", 1, "" },
}) do
  local got = file.DirectoryStyle(case[1], case[2])
  check(got == case[3], ("DirectoryStyle(%q, %s) = %q"):format(case[1], tostring(case[2]), got))
end
raises("bad argument #1", file.DirectoryStyle)

-- Lstat, checked against stat
do
  local st = file.Lstat(P("d/two"))
  check(type(st) == "table", "Lstat of a file")
  local s = sh("stat -c '%s %X %Y %W %Z %f %i %h %u %g' " .. P("d/two"))
  local size, atime, mtime, btime, ctime, mode, ino, nlink, uid, gid =
    s:match("^(%d+) (%d+) (%d+) (%d+) (%d+) (%x+) (%d+) (%d+) (%d+) (%d+)$")
  check(st.size == tonumber(size) and st.size == 2, "size")
  check(st.atime == tonumber(atime) and st.mtime == tonumber(mtime), "access and write times")
  check(st.ctime == (tonumber(btime) ~= 0 and tonumber(btime) or tonumber(ctime)), "creation time")
  check(st.mode == tonumber(mode, 16), "mode")
  check(st.ino == tonumber(ino) and st.nlink == tonumber(nlink), "inode and links")
  check(st.uid == tonumber(uid) and st.gid == tonumber(gid), "owner")
  check(st.bIsSymlink == nil, "a file is no link")
  local dir = file.Lstat(P("d"))
  check(math.floor(dir.mode / file.S_IFDIR) % 2 == 1, "a folder has S_IFDIR")
  os.execute("ln -s two " .. P("d/link"))
  local link = file.Lstat(P("d/link"))
  check(link.bIsSymlink == true and link.size == 2, "a link: its target's status, marked")
  local none, code, text = file.Lstat(P("missing"))
  check(none == nil and code == 2 and type(text) == "string" and #text > 0, "Lstat of a missing file")
  none, code = file.Lstat(P("d/two") .. "\0/etc/passwd")
  check(none == nil and code == 22, "Lstat of a name with a NUL byte")
  none, code = file.Lstat(P("d/tw\255"))
  check(none == nil and code == 2, "Lstat of a name that is not UTF-8")
  raises("bad argument #1", file.Lstat)
end

-- ReadLink: the link's target
check(file.ReadLink(P("d/link")) == "two", "ReadLink")
do
  local none, code, text = file.ReadLink(P("d/two"))
  check(none == nil and code == 22 and #text > 0, "ReadLink of a file")
  none, code = file.ReadLink({})
  check(none == nil and code == 22, "ReadLink of no string")
end
os.remove(P("d/link"))

-- GetVersionInfo: no version resources here
do
  local info = file.GetVersionInfo("/bin/sh")
  check(type(info) == "table" and next(info) == nil, "GetVersionInfo: empty table")
  local none, code, text = file.GetVersionInfo(P("missing"))
  check(none == nil and code == 2 and #text > 0, "GetVersionInfo of a missing file")
end

-- IsExecutable
check(file.IsExecutable("/bin/sh") == true, "IsExecutable of a program")
check(file.IsExecutable(P("d/one")) == false, "IsExecutable of a text")
check(file.IsExecutable(P("missing")) == false, "IsExecutable of a missing file")

-- SetInheritable
raises("a file descriptor plus optional boolean expected", file.SetInheritable)
raises("bad argument #1", file.SetInheritable, "x")
check(file.SetInheritable(0) == true, "SetInheritable of stdin")
check(file.SetInheritable(0, true) == true, "SetInheritable with the flag")
do
  local ok, text = file.SetInheritable(987654)
  check(ok == false and type(text) == "string" and #text > 0, "SetInheritable of a closed descriptor")
  ok = file.SetInheritable(-1, false)
  check(ok == false, "SetInheritable of -1")
end

-- Copy, Exists, Remove, Rename
check(file.Exists(P("d/one")) and not file.Exists(P("d")) and not file.Exists(P("missing")), "Exists")
check(file.Copy(P("d/one"), P("d/two")) == false, "Copy onto an existing file without overwrite")
check(read(P("d/two")) == "22", "the destination kept")
check(file.Copy(P("d/one"), P("d/two"), true) == true and read(P("d/two")) == "1", "Copy with overwrite")
check(file.Copy(P("missing"), P("d/three")) == false and not file.Exists(P("d/three")), "Copy of a missing file")
check(file.Copy(P("d"), P("d/three")) == false and not file.Exists(P("d/three")), "Copy of a folder")
check(file.Copy(P("d/one"), P("d/th\0ree")) == false and not file.Exists(P("d/th")), "Copy to a name with NUL")
check(file.Rename(P("d/one"), P("d/two")) == false and read(P("d/one")) == "1", "Rename without overwrite")
write(P("d/one"), "one")
check(file.Rename(P("d/one"), P("d/two"), true) and read(P("d/two")) == "one", "Rename with overwrite")
check(not file.Exists(P("d/one")), "the old name went")
check(file.Remove(P("d/two")) and not file.Exists(P("d/two")), "Remove")
check(file.Remove(P("d/two")) == false, "Remove of a missing file")
check(file.Remove(P("d/sub")) == false and file.Lstat(P("d/sub")) ~= nil, "Remove of a folder")

-- MakeDirectory
check(file.MakeDirectory(P("d/sub")) == false, "MakeDirectory of an existing folder")
check(file.MakeDirectory(P("x/y/z"), 448, 0) == false, "no parents without the flag")
check(file.MakeDirectory(P("x/y/z"), 448, 1) == true and file.Lstat(P("x/y/z")) ~= nil, "parents with flag 1")
check(file.MakeDirectory(P("x/y/z"), 448, 1) == true, "an existing folder with flag 1")
check(file.MakeDirectory(P("bad\255")) == false, "MakeDirectory of a name that is not UTF-8")
check(file.MakeDirectory(P("nul\0x")) == false and file.Lstat(P("nul")) == nil, "MakeDirectory with NUL")

-- CopyDirectory and RemoveDirectory: links are never followed out of the tree
do
  check(file.MakeDirectory(P("outside"), 448, 0), "outside folder")
  write(P("outside/secret"), "secret")
  write(P("d/sub/deep"), "deep")
  os.execute("ln -s " .. P("outside") .. " " .. P("d/out"))
  check(file.CopyDirectory(P("copy"), P("d")) == true, "CopyDirectory")
  check(read(P("copy/sub/deep")) == "deep", "nested file copied")
  check(file.ReadLink(P("copy/out")) == P("outside"), "a link copied as a link")
  check(file.CopyDirectory(P("copy"), P("d")) == false, "CopyDirectory onto an existing folder")
  check(file.RemoveDirectory(P("copy"), true) == true, "RemoveDirectory of the contents")
  local first, names = file.Dir(P("copy"))
  check(first == nil and #names == 0, "the emptied folder stays")
  check(file.RemoveDirectory(P("copy")) == true and file.Lstat(P("copy")) == nil, "RemoveDirectory")
  check(file.RemoveDirectory(P("d")) == true and file.Lstat(P("d")) == nil, "RemoveDirectory with a link out")
  check(read(P("outside/secret")) == "secret", "the link's target untouched")
  check(file.RemoveDirectory(P("missing")) == true, "RemoveDirectory of a missing folder")
end

-- ReplaceFile
write(P("new"), "new")
check(file.ReplaceFile(P("new"), P("target")) and read(P("target")) == "new", "ReplaceFile onto no file")
write(P("newer"), "newer")
check(file.ReplaceFile(P("newer"), P("target")) and read(P("target")) == "newer", "ReplaceFile")
check(file.ReplaceFile(P("missing"), P("target")) == false and read(P("target")) == "newer",
  "ReplaceFile of a missing file keeps the target")

-- SecureFileOrDirectory
write(P("open"), "x")
os.execute("chmod 666 " .. P("open"))
check(select("#", file.SecureFileOrDirectory(P("open"), false)) == 0, "no results")
check(sh("stat -c %a " .. P("open")) == "600", "owner-only file")
file.SecureFileOrDirectory(P("outside"))
check(sh("stat -c %a " .. P("outside")) == "700", "owner-only folder")

-- over-long names: a clear failure, nothing made
do
  local long = P(string.rep("n", file.PATH_MAX + 10))
  local none, code = file.Lstat(long)
  check(none == nil and code == 36, "Lstat of an over-long name: " .. tostring(code))
  check(file.MakeDirectory(long, 448, 1) == false, "MakeDirectory of an over-long name")
  check(file.Copy(P("target"), long, true) == false, "Copy to an over-long name")
  check(file.CopyDirectory(long, P("outside")) == false, "CopyDirectory to an over-long name")
  local first, names = file.Dir(root)
  check(first == nil and #names == 4, "nothing made: " .. #names)
end

check(file.RemoveDirectory(root) == true and file.Lstat(root) == nil, "clean up")
collectgarbage()
test.done()
