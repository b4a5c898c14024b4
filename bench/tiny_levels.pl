#!/usr/bin/env perl
# Writes a PWAD of many small levels, beyond the 81 the level generator
# makes: each level one square room, its sides cut into pieces, one player
# start, one sector and as many more as asked (unused ones), named MAP01 to
# MAP99 over and over.
#
#   tiny_levels.pl OUT LEVELS [--pieces K] [--sectors N] [--editor] [--shared] [--gap G]
#
# --pieces K cuts each side into K linedefs (default 1); --sectors N gives
# every level N sectors (default 1); --editor leaves out the lumps a node
# builder makes, as an editor saves a new level (a builder adds them, the
# REJECT zero-filled); --shared writes one level's lumps and lets every
# level's entries name them (same offsets and sizes); --gap G leaves G
# bytes (0xA5, not part of any lump) after every lump.
use strict;
use warnings;

my ($out, $levels, @rest) = @ARGV;
die "usage: tiny_levels.pl OUT LEVELS [--pieces K] [--sectors N] [--editor] [--shared] [--gap G]\n"
    unless defined $levels && $levels =~ /^\d+$/ && $levels > 0;
my ($pieces, $sectors, $editor, $shared, $gap) = (1, 1, 0, 0, 0);
while (@rest) {
  my $arg = shift @rest;
  if ($arg eq '--pieces') { $pieces = shift @rest; }
  elsif ($arg eq '--sectors') { $sectors = shift @rest; }
  elsif ($arg eq '--editor') { $editor = 1; }
  elsif ($arg eq '--shared') { $shared = 1; }
  elsif ($arg eq '--gap') { $gap = shift @rest; }
  else { die "tiny_levels.pl: unknown argument $arg\n"; }
}

# One level's lumps, in order. The room runs counter-clockwise seen from
# above, so every linedef's right side faces in.
sub level_lumps {
  my ($k) = @_;
  my $side = 64 * $pieces;
  my $x0 = ($k % 64) * 8;  # levels differ a little
  my @corners = ([$x0, 0], [$x0, $side], [$x0 + $side, $side], [$x0 + $side, 0]);
  my ($vertexes, $linedefs, $sidedefs) = ('', '', '');
  my $n = 0;
  for my $c (0 .. 3) {
    my ($ax, $ay) = @{$corners[$c]};
    my ($bx, $by) = @{$corners[($c + 1) % 4]};
    for my $p (0 .. $pieces - 1) {
      $vertexes .= pack('s<s<', $ax + ($bx - $ax) * $p / $pieces, $ay + ($by - $ay) * $p / $pieces);
      $n++;
    }
  }
  for my $i (0 .. $n - 1) {
    $linedefs .= pack('s<7', $i, ($i + 1) % $n, 1, 0, 0, $i, -1);
    $sidedefs .= pack('s<s<a8a8a8s<', 0, 0, '-', '-', 'STARTAN3', 0);
  }
  my $things = pack('s<5', $x0 + 32, 32, 90, 1, 7);
  my $sector = pack('s<s<a8a8s<s<s<', 0, 128, 'FLOOR4_8', 'CEIL3_5', 160, 0, 0);
  my @lumps = (['THINGS', $things], ['LINEDEFS', $linedefs], ['SIDEDEFS', $sidedefs],
               ['VERTEXES', $vertexes]);
  push @lumps, ['SEGS', ''], ['SSECTORS', ''], ['NODES', ''] unless $editor;
  push @lumps, ['SECTORS', $sector x $sectors];
  push @lumps, ['REJECT', "\0" x int(($sectors * $sectors + 7) / 8)], ['BLOCKMAP', ''] unless $editor;
  return @lumps;
}

my $data = '';
my @dir;
my @shared_entries;
for my $k (0 .. $levels - 1) {
  my $name = sprintf('MAP%02d', $k % 99 + 1);
  push @dir, [$name, 12 + length $data, 0];
  if ($shared && @shared_entries) {
    push @dir, @shared_entries;
    next;
  }
  my @entries;
  for my $lump (level_lumps($k)) {
    push @entries, [$lump->[0], 12 + length $data, length $lump->[1]];
    $data .= $lump->[1] . ("\xA5" x $gap);
  }
  @shared_entries = @entries if $shared;
  push @dir, @entries;
}
open(my $fh, '>:raw', $out) or die "tiny_levels.pl: cannot write $out: $!\n";
print $fh pack('a4l<l<', 'PWAD', scalar @dir, 12 + length $data), $data;
print $fh pack('l<l<a8', $_->[1], $_->[2], $_->[0]) for @dir;
close($fh) or die "tiny_levels.pl: cannot write $out: $!\n";
