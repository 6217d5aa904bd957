/* The stub's record goes last among the stub's file-backed data, right
   before .bss: a file cut inside the record then loses only the record's
   own bytes, never the C library's data that would otherwise follow it,
   and the installer starts and says it is incomplete. */
SECTIONS { .zvimage : { KEEP(*(.zvimage)) } } INSERT BEFORE .bss;
