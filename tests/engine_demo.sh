# Sourced by the engine tests.
#
# engine_setup finds dsda-doom and freedoom2.wad ($engine, $iwad), or exits
# 77 (skipped) without them, and makes $work, removed at exit, with the
# engine's home in it; SDL's dummy drivers keep the engine headless.
engine_setup() {
  iwad=/usr/share/games/doom/freedoom2.wad
  engine=$(command -v dsda-doom || echo /usr/games/dsda-doom)
  if [ ! -x "$engine" ] || [ ! -f "$iwad" ]; then
    echo "skipped: dsda-doom or freedoom2.wad is not installed"
    exit 77
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy HOME=$work/home
  mkdir -p "$HOME"
}

# write_demo FILE EPISODE MAP writes a version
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
