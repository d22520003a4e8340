#pragma once
// SQLite's memory taken from blocks it gave back before. The library as
// Debian builds it has no lookaside: each run of a prepared statement takes
// its cursors and records from the heap and gives them back when it is
// rewound. Here what it gives back is kept, by size, and handed out again,
// so a statement run over and over (a cycle stored) costs no heap
// allocation once the first runs have filled the lists. Blocks larger than
// the largest size kept (the page cache's pages, which SQLite recycles on
// its own) come from the heap as before.

namespace controller::sqlite {

// Makes SQLite take its memory through the lists. Called before SQLite is
// first used: once it is, SQLite refuses and keeps taking from the heap.
void recycle_memory();

}  // namespace controller::sqlite
