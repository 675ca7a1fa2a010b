#!/usr/bin/env bash
# Builds an NTFS volume holding a copy of a host directory tree.
#   ntfstree.sh VOL BYTES TREE
# mkntfs makes the volume; the directories are made through libntfs-3g (no
# command-line tool of ntfs-3g makes one) and the files copied with ntfscp.
set -euo pipefail
export LC_ALL=C PATH="$PATH:/usr/sbin:/sbin"
vol=$1 bytes=$2 tree=$3
rm -f "$vol"
truncate -s "$bytes" "$vol"
mkntfs -Q -F -q -T -L VTYNTFS -p 0 -H 255 -S 63 "$vol" >/dev/null 2>&1
(cd -- "$tree" && find . -mindepth 1 -type d -printf '%P\n' | sort) | python3 -c '
import ctypes, ctypes.util, glob, sys
name = ctypes.util.find_library("ntfs-3g") or next(iter(sorted(glob.glob("/usr/lib*/**/libntfs-3g.so*", recursive=True))), None)
if not name:
    sys.exit("libntfs-3g not found")
lib = ctypes.CDLL(name)
vp = ctypes.c_void_p
lib.ntfs_mount.restype = vp
lib.ntfs_mount.argtypes = [ctypes.c_char_p, ctypes.c_ulong]
lib.ntfs_umount.argtypes = [vp, ctypes.c_int]
lib.ntfs_pathname_to_inode.restype = vp
lib.ntfs_pathname_to_inode.argtypes = [vp, vp, ctypes.c_char_p]
lib.ntfs_mbstoucs.argtypes = [ctypes.c_char_p, ctypes.POINTER(vp)]
lib.ntfs_create.restype = vp
lib.ntfs_create.argtypes = [vp, ctypes.c_uint32, vp, ctypes.c_uint8, ctypes.c_uint]
lib.ntfs_inode_close.argtypes = [vp]
vol = lib.ntfs_mount(sys.argv[1].encode(), 0)
if not vol:
    sys.exit("cannot open the volume")
for d in sys.stdin.read().splitlines():
    parent, _, base = d.rpartition("/")
    pni = lib.ntfs_pathname_to_inode(vol, None, ("/" + parent).encode())
    uname = vp()
    n = lib.ntfs_mbstoucs(base.encode(), ctypes.byref(uname))
    ni = lib.ntfs_create(pni, 0, uname, n, 0o040000) if pni and n > 0 else None
    if not ni:
        sys.exit("cannot create " + d)
    lib.ntfs_inode_close(ni)
    lib.ntfs_inode_close(pni)
if lib.ntfs_umount(vol, 0) != 0:
    sys.exit("unmount failed")
' "$vol"
(cd -- "$tree" && find . -type f -printf '%P\n' | sort) | while IFS= read -r f; do
  ntfscp -q "$vol" "$tree/$f" "$f"
done
