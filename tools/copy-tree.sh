# Sourced by the sanitizer and valgrind scripts: copy_tree ROOT DEST copies
# the source tree as git sees it (tracked and new files, no build output).
copy_tree() {
  local root=$1 dest=$2
  if git -C "$root" rev-parse >/dev/null 2>&1; then
    (cd "$root" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) |
      tar -xf - -C "$dest"
  else
    (cd "$root" && tar --exclude='*.o' --exclude='*.so' --exclude='.git' -cf - .) |
      tar -xf - -C "$dest"
  fi
  rm -f "$dest"/src/*.o "$dest"/src/core/*.o "$dest"/src/*.so
}
