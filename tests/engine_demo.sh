# Sourced by the engine tests: write_demo FILE EPISODE MAP writes a version
# 1.9 demo of $tics tics: the header (version, skill 3, episode, map, single
# player) and one four-byte command per tic (forward, side, turn, buttons),
# walking back and forth and turning now and then.
write_demo() {  # file episode map
  local t forward turn
  {
    printf '\x6d\x02'"$(printf '\\x%02x\\x%02x' "$2" "$3")"'\x00\x00\x00\x00\x00\x01\x00\x00\x00'
    for ((t = 0; t < tics; t++)); do
      if (((t / 70) % 2 == 0)); then forward='\x19'; else forward='\xe7'; fi
      if ((t % 140 >= 120)); then turn='\x02'; else turn='\x00'; fi
      printf "$forward"'\x00'"$turn"'\x00'
    done
    printf '\x80'
  } > "$1"
}
