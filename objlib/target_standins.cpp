// Stand-ins for the registered target vectors whose formats are built
// elsewhere. Each stand-in has the real vector's constants and answers
// "file in wrong format" from every probe, so detection and target lookup
// work before the format arrives. Whoever builds a real vector deletes its
// block here (one block per vector, between the rules) and defines the
// object with the same name.

#include "objlib/target_template.h"
#include "oxl_targets.h"

// ---- elf32-littlearm (arm) ----------------------------------------------------------
extern const oxl_target_ops elf32_littlearm_vec =
    oxl_make_inert_target("elf32-littlearm", OXL_FLAVOUR_ELF, OXL_ENDIAN_LITTLE, 0xcec1ff, 0x3c1a13f, '/', 15, 1,
                          &elf32_bigarm_vec);
// ---- end elf32-littlearm -------------------------------------------------------------

// ---- elf32-littlearm-fdpic (arm) ----------------------------------------------------------
extern const oxl_target_ops elf32_littlearm_fdpic_vec =
    oxl_make_inert_target("elf32-littlearm-fdpic", OXL_FLAVOUR_ELF, OXL_ENDIAN_LITTLE, 0xcec1ff, 0x3c1a13f, '/', 15, 128,
                          &elf32_bigarm_fdpic_vec);
// ---- end elf32-littlearm-fdpic -------------------------------------------------------------

// ---- elf32-bigarm (arm) ----------------------------------------------------------
extern const oxl_target_ops elf32_bigarm_vec =
    oxl_make_inert_target("elf32-bigarm", OXL_FLAVOUR_ELF, OXL_ENDIAN_BIG, 0xcec1ff, 0x3c1a13f, '/', 15, 1,
                          &elf32_littlearm_vec);
// ---- end elf32-bigarm -------------------------------------------------------------

// ---- elf32-bigarm-fdpic (arm) ----------------------------------------------------------
extern const oxl_target_ops elf32_bigarm_fdpic_vec =
    oxl_make_inert_target("elf32-bigarm-fdpic", OXL_FLAVOUR_ELF, OXL_ENDIAN_BIG, 0xcec1ff, 0x3c1a13f, '/', 15, 128,
                          &elf32_littlearm_fdpic_vec);
// ---- end elf32-bigarm-fdpic -------------------------------------------------------------

// ---- srec (simple formats) ----------------------------------------------------------
extern const oxl_target_ops srec_vec =
    oxl_make_inert_target("srec", OXL_FLAVOUR_SREC, OXL_ENDIAN_UNKNOWN, 0x2, 0x173, ' ', 16, 0,
                          nullptr);
// ---- end srec -------------------------------------------------------------

// ---- symbolsrec (simple formats) ----------------------------------------------------------
extern const oxl_target_ops symbolsrec_vec =
    oxl_make_inert_target("symbolsrec", OXL_FLAVOUR_SREC, OXL_ENDIAN_UNKNOWN, 0x12, 0x173, ' ', 16, 0,
                          nullptr);
// ---- end symbolsrec -------------------------------------------------------------

// ---- verilog (simple formats) ----------------------------------------------------------
extern const oxl_target_ops verilog_vec =
    oxl_make_inert_target("verilog", OXL_FLAVOUR_VERILOG, OXL_ENDIAN_UNKNOWN, 0x2, 0x173, ' ', 16, 0,
                          nullptr);
// ---- end verilog -------------------------------------------------------------

// ---- tekhex (simple formats) ----------------------------------------------------------
extern const oxl_target_ops tekhex_vec =
    oxl_make_inert_target("tekhex", OXL_FLAVOUR_TEKHEX, OXL_ENDIAN_UNKNOWN, 0x12, 0x173, ' ', 16, 0,
                          nullptr);
// ---- end tekhex -------------------------------------------------------------

// ---- binary (simple formats) ----------------------------------------------------------
extern const oxl_target_ops binary_vec =
    oxl_make_inert_target("binary", OXL_FLAVOUR_UNKNOWN, OXL_ENDIAN_UNKNOWN, 0x2, 0x173, ' ', 16, 255,
                          nullptr);
// ---- end binary -------------------------------------------------------------

// ---- ihex (simple formats) ----------------------------------------------------------
extern const oxl_target_ops ihex_vec =
    oxl_make_inert_target("ihex", OXL_FLAVOUR_IHEX, OXL_ENDIAN_UNKNOWN, 0x0, 0x103, ' ', 16, 0,
                          nullptr);
// ---- end ihex -------------------------------------------------------------

// ---- plugin (plugin) ----------------------------------------------------------
extern const oxl_target_ops plugin_vec =
    oxl_make_inert_target("plugin", OXL_FLAVOUR_UNKNOWN, OXL_ENDIAN_LITTLE, 0x1ff, 0x177, '/', 15, 255,
                          nullptr);
// ---- end plugin -------------------------------------------------------------
