# Shell functions for the PE fields that stripping and signing touch; sourced by release.sh and
# check-release.sh. Offsets follow the PE format: e_lfanew at 0x3c; the TimeDateStamp 8 bytes and
# the CheckSum 88 bytes after the "PE" signature; the certificate table's directory entry 64
# (PE32) or 80 (PE32+) bytes after the CheckSum.

pe_u32() {  # FILE OFFSET: the little-endian 32-bit value there, in decimal
  od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '
}

pe_u16() {  # FILE OFFSET
  od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '
}

pe_put_u32() {  # FILE OFFSET VALUE
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($3 & 255)) $((($3 >> 8) & 255)) \
    $((($3 >> 16) & 255)) $((($3 >> 24) & 255)))" |
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

pe_timestamp_offset() {  # FILE: the COFF header's TimeDateStamp
  echo $(($(pe_u32 "$1" $((0x3c))) + 8))
}

pe_checksum_offset() {  # FILE
  echo $(($(pe_u32 "$1" $((0x3c))) + 88))
}

pe_security_entry_offset() {  # FILE: where the certificate table's offset and size are
  local header
  header=$(pe_u32 "$1" $((0x3c)))
  case $(pe_u16 "$1" $((header + 24))) in
    267) echo $((header + 152)) ;;  # 0x10b, PE32
    523) echo $((header + 168)) ;;  # 0x20b, PE32+
    *) echo "$1: not a PE32 or PE32+ image" >&2; return 1 ;;
  esac
}

# The image checksum as the Windows loader computes it: the file's 16-bit words (the CheckSum
# field taken as zero, an odd last byte as a word of its own) added with the carry folded back,
# then the file's length added.
pe_compute_checksum() {  # FILE
  local field size
  field=$(pe_checksum_offset "$1")
  size=$(stat -c %s "$1")
  { head -c "$field" "$1"; head -c 4 /dev/zero; tail -c +$((field + 5)) "$1"
    if ((size % 2)); then head -c 1 /dev/zero; fi; } |
    od -An -v -tu2 -w65536 |
    awk -v size="$size" '{ for (i = 1; i <= NF; i++) { s += $i; s = (s % 65536) + int(s / 65536) } }
      END { s = (s % 65536) + int(s / 65536); printf "%d\n", s + size }'
}

pe_set_checksum() {  # FILE
  pe_put_u32 "$1" "$(pe_checksum_offset "$1")" "$(pe_compute_checksum "$1")"
}
