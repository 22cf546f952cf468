#!/bin/sh
# Writes the seeds of the scalar-index load harness: each kind and value
# type unharmed, and each with a few bytes of its files flipped.
set -e
dir="$(dirname "$0")/corpus/scalar_index_load"
mkdir -p "$dir"
printf '\000\040' > "$dir/btree_int"
printf '\002\040' > "$dir/btree_str"
printf '\001\040' > "$dir/bitmap_int"
printf '\003\040' > "$dir/bitmap_str"
printf '\000\200\020\000\377\040\200\001\300\010\000\125' > "$dir/btree_flips"
printf '\001\100\030\000\001\100\000\377\004\001\200' > "$dir/bitmap_flips"
printf '\002\020\377\377\377\000\200\010' > "$dir/btree_tail"
printf '\003\377\000\001\377\377\177\001' > "$dir/bitmap_tail"

# Full-text index: each layout unharmed, and each file with bytes flipped.
dir="$(dirname "$0")/corpus/fts_index_load"
mkdir -p "$dir"
printf '\001\040' > "$dir/positions"
printf '\000\040' > "$dir/no_positions"
printf '\001\020\020\000\377\040\000\001' > "$dir/tokens_flips"
printf '\001\030\020\100\377\300\100\010' > "$dir/invert_flips"
printf '\000\077\010\200\125\377\277\001' > "$dir/docs_flips"
printf '\001\010\377\177\377\377\077\001' > "$dir/invert_tail"

# IVF build inputs: buffer numbers, Ivf messages, chunk plans.
dir="$(dirname "$0")/corpus/ivf_shuffle_inputs"
mkdir -p "$dir"
printf '\000+4294967295' > "$dir/buffer_max"
printf '\000-1' > "$dir/buffer_sign"
printf '\001\022\002\000\003\032\002\003\005' > "$dir/model_lengths"
printf '\001\022\001\377\032\000' > "$dir/model_unequal"
printf '\003\003\004\005\005' > "$dir/plan_two_files"
