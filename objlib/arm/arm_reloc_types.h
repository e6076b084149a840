// The ARM relocation types, each described once.
//
// ROW(type, name, field octets, value bits, shift, lsb, overflow rule,
//     pc-relative, pc offset included, addend in contents,
//     contents addend mask, field mask, hook)
// Hook is PLAIN (the generic ELF relocation function), VTABLE_NOOP or NONE.
// EMPTY(type) is a placeholder without a name (one byte, no bits, no hook)
// that lookups by type still return.
//
// The howto tables, the R_ARM_* numbers and the name search all expand these
// lists, so a type, its name and its description cannot drift apart.
#ifndef OXL_ARM_RELOC_TYPES_H
#define OXL_ARM_RELOC_TYPES_H

// Types 0 to 138, one row per type.
#define ARM_HOWTO_ROWS_MAIN(ROW, EMPTY) \
  ROW(0, R_ARM_NONE, 0, 0, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x0, 0x0, PLAIN) \
  ROW(1, R_ARM_PC24, 4, 24, 2, 0, OVERFLOW_AS_SIGNED, true, true, false, 0xffffff, 0xffffff, PLAIN) \
  ROW(2, R_ARM_ABS32, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(3, R_ARM_REL32, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(4, R_ARM_LDR_PC_G0, 1, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(5, R_ARM_ABS16, 2, 16, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0xffff, 0xffff, PLAIN) \
  ROW(6, R_ARM_ABS12, 4, 12, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0xfff, 0xfff, PLAIN) \
  ROW(7, R_ARM_THM_ABS5, 2, 5, 6, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x7e0, 0x7e0, PLAIN) \
  ROW(8, R_ARM_ABS8, 1, 8, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0xff, 0xff, PLAIN) \
  ROW(9, R_ARM_SBREL32, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(10, R_ARM_THM_CALL, 4, 24, 1, 0, OVERFLOW_AS_SIGNED, true, true, false, 0x7ff2fff, 0x7ff2fff, PLAIN) \
  ROW(11, R_ARM_THM_PC8, 2, 8, 1, 0, OVERFLOW_AS_SIGNED, true, true, false, 0xff, 0xff, PLAIN) \
  ROW(12, R_ARM_BREL_ADJ, 2, 32, 1, 0, OVERFLOW_AS_SIGNED, false, false, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(13, R_ARM_TLS_DESC, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(14, R_ARM_SWI8, 0, 0, 0, 0, OVERFLOW_AS_SIGNED, false, false, false, 0x0, 0x0, PLAIN) \
  ROW(15, R_ARM_XPC25, 4, 24, 2, 0, OVERFLOW_AS_SIGNED, true, true, false, 0xffffff, 0xffffff, PLAIN) \
  ROW(16, R_ARM_THM_XPC22, 4, 24, 2, 0, OVERFLOW_AS_SIGNED, true, true, false, 0x7ff2fff, 0x7ff2fff, PLAIN) \
  ROW(17, R_ARM_TLS_DTPMOD32, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(18, R_ARM_TLS_DTPOFF32, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(19, R_ARM_TLS_TPOFF32, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(20, R_ARM_COPY, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(21, R_ARM_GLOB_DAT, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(22, R_ARM_JUMP_SLOT, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(23, R_ARM_RELATIVE, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(24, R_ARM_GOTOFF32, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(25, R_ARM_GOTPC, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, true, true, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(26, R_ARM_GOT32, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(27, R_ARM_PLT32, 4, 24, 2, 0, OVERFLOW_AS_BITFIELD, true, true, false, 0xffffff, 0xffffff, PLAIN) \
  ROW(28, R_ARM_CALL, 4, 24, 2, 0, OVERFLOW_AS_SIGNED, true, true, false, 0xffffff, 0xffffff, PLAIN) \
  ROW(29, R_ARM_JUMP24, 4, 24, 2, 0, OVERFLOW_AS_SIGNED, true, true, false, 0xffffff, 0xffffff, PLAIN) \
  ROW(30, R_ARM_THM_JUMP24, 4, 24, 1, 0, OVERFLOW_AS_SIGNED, true, true, false, 0x7ff2fff, 0x7ff2fff, PLAIN) \
  ROW(31, R_ARM_BASE_ABS, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(32, R_ARM_ALU_PCREL_7_0, 4, 12, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xfff, 0xfff, PLAIN) \
  ROW(33, R_ARM_ALU_PCREL_15_8, 4, 12, 0, 8, OVERFLOW_NOT_CHECKED, true, true, false, 0xfff, 0xfff, PLAIN) \
  ROW(34, R_ARM_ALU_PCREL_23_15, 4, 12, 0, 16, OVERFLOW_NOT_CHECKED, true, true, false, 0xfff, 0xfff, PLAIN) \
  ROW(35, R_ARM_LDR_SBREL_11_0, 4, 12, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xfff, 0xfff, PLAIN) \
  ROW(36, R_ARM_ALU_SBREL_19_12, 4, 8, 0, 12, OVERFLOW_NOT_CHECKED, false, false, false, 0xff000, 0xff000, PLAIN) \
  ROW(37, R_ARM_ALU_SBREL_27_20, 4, 8, 0, 20, OVERFLOW_NOT_CHECKED, false, false, false, 0xff00000, 0xff00000, PLAIN) \
  ROW(38, R_ARM_TARGET1, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(39, R_ARM_ROSEGREL32, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(40, R_ARM_V4BX, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(41, R_ARM_TARGET2, 4, 32, 0, 0, OVERFLOW_AS_SIGNED, false, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(42, R_ARM_PREL31, 4, 31, 0, 0, OVERFLOW_AS_SIGNED, true, true, false, 0x7fffffff, 0x7fffffff, PLAIN) \
  ROW(43, R_ARM_MOVW_ABS_NC, 4, 16, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xf0fff, 0xf0fff, PLAIN) \
  ROW(44, R_ARM_MOVT_ABS, 4, 16, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0xf0fff, 0xf0fff, PLAIN) \
  ROW(45, R_ARM_MOVW_PREL_NC, 4, 16, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xf0fff, 0xf0fff, PLAIN) \
  ROW(46, R_ARM_MOVT_PREL, 4, 16, 0, 0, OVERFLOW_AS_BITFIELD, true, true, false, 0xf0fff, 0xf0fff, PLAIN) \
  ROW(47, R_ARM_THM_MOVW_ABS_NC, 4, 16, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x40f70ff, 0x40f70ff, PLAIN) \
  ROW(48, R_ARM_THM_MOVT_ABS, 4, 16, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x40f70ff, 0x40f70ff, PLAIN) \
  ROW(49, R_ARM_THM_MOVW_PREL_NC, 4, 16, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0x40f70ff, 0x40f70ff, PLAIN) \
  ROW(50, R_ARM_THM_MOVT_PREL, 4, 16, 0, 0, OVERFLOW_AS_BITFIELD, true, true, false, 0x40f70ff, 0x40f70ff, PLAIN) \
  ROW(51, R_ARM_THM_JUMP19, 4, 19, 1, 0, OVERFLOW_AS_SIGNED, true, true, false, 0x43f2fff, 0x43f2fff, PLAIN) \
  ROW(52, R_ARM_THM_JUMP6, 2, 6, 1, 0, OVERFLOW_AS_UNSIGNED, true, true, false, 0x2f8, 0x2f8, PLAIN) \
  ROW(53, R_ARM_THM_ALU_PREL_11_0, 4, 13, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(54, R_ARM_THM_PC12, 4, 13, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(55, R_ARM_ABS32_NOI, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(56, R_ARM_REL32_NOI, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, false, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(57, R_ARM_ALU_PC_G0_NC, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(58, R_ARM_ALU_PC_G0, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(59, R_ARM_ALU_PC_G1_NC, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(60, R_ARM_ALU_PC_G1, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(61, R_ARM_ALU_PC_G2, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(62, R_ARM_LDR_PC_G1, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(63, R_ARM_LDR_PC_G2, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(64, R_ARM_LDRS_PC_G0, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(65, R_ARM_LDRS_PC_G1, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(66, R_ARM_LDRS_PC_G2, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(67, R_ARM_LDC_PC_G0, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(68, R_ARM_LDC_PC_G1, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(69, R_ARM_LDC_PC_G2, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(70, R_ARM_ALU_SB_G0_NC, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(71, R_ARM_ALU_SB_G0, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(72, R_ARM_ALU_SB_G1_NC, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(73, R_ARM_ALU_SB_G1, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(74, R_ARM_ALU_SB_G2, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(75, R_ARM_LDR_SB_G0, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(76, R_ARM_LDR_SB_G1, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(77, R_ARM_LDR_SB_G2, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(78, R_ARM_LDRS_SB_G0, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(79, R_ARM_LDRS_SB_G1, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(80, R_ARM_LDRS_SB_G2, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(81, R_ARM_LDC_SB_G0, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(82, R_ARM_LDC_SB_G1, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(83, R_ARM_LDC_SB_G2, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(84, R_ARM_MOVW_BREL_NC, 4, 16, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xffff, 0xffff, PLAIN) \
  ROW(85, R_ARM_MOVT_BREL, 4, 16, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0xffff, 0xffff, PLAIN) \
  ROW(86, R_ARM_MOVW_BREL, 4, 16, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xffff, 0xffff, PLAIN) \
  ROW(87, R_ARM_THM_MOVW_BREL_NC, 4, 16, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x40f70ff, 0x40f70ff, PLAIN) \
  ROW(88, R_ARM_THM_MOVT_BREL, 4, 16, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x40f70ff, 0x40f70ff, PLAIN) \
  ROW(89, R_ARM_THM_MOVW_BREL, 4, 16, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x40f70ff, 0x40f70ff, PLAIN) \
  ROW(90, R_ARM_TLS_GOTDESC, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, NONE) \
  ROW(91, R_ARM_TLS_CALL, 4, 24, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xffffff, 0xffffff, PLAIN) \
  ROW(92, R_ARM_TLS_DESCSEQ, 4, 0, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x0, 0x0, PLAIN) \
  ROW(93, R_ARM_THM_TLS_CALL, 4, 24, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x7ff07ff, 0x7ff07ff, PLAIN) \
  ROW(94, R_ARM_PLT32_ABS, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(95, R_ARM_GOT_ABS, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(96, R_ARM_GOT_PREL, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(97, R_ARM_GOT_BREL12, 4, 12, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0xfff, 0xfff, PLAIN) \
  ROW(98, R_ARM_GOTOFF12, 4, 12, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0xfff, 0xfff, PLAIN) \
  EMPTY(99) \
  ROW(100, R_ARM_GNU_VTENTRY, 4, 0, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x0, 0x0, VTABLE_NOOP) \
  ROW(101, R_ARM_GNU_VTINHERIT, 4, 0, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x0, 0x0, NONE) \
  ROW(102, R_ARM_THM_JUMP11, 2, 11, 1, 0, OVERFLOW_AS_SIGNED, true, true, false, 0x7ff, 0x7ff, PLAIN) \
  ROW(103, R_ARM_THM_JUMP8, 2, 8, 1, 0, OVERFLOW_AS_SIGNED, true, true, false, 0xff, 0xff, PLAIN) \
  ROW(104, R_ARM_TLS_GD32, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, NONE) \
  ROW(105, R_ARM_TLS_LDM32, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(106, R_ARM_TLS_LDO32, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(107, R_ARM_TLS_IE32, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, NONE) \
  ROW(108, R_ARM_TLS_LE32, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, NONE) \
  ROW(109, R_ARM_TLS_LDO12, 4, 12, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0xfff, 0xfff, PLAIN) \
  ROW(110, R_ARM_TLS_LE12, 4, 12, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0xfff, 0xfff, PLAIN) \
  ROW(111, R_ARM_TLS_IE12GP, 4, 12, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0xfff, 0xfff, PLAIN) \
  EMPTY(112) \
  EMPTY(113) \
  EMPTY(114) \
  EMPTY(115) \
  EMPTY(116) \
  EMPTY(117) \
  EMPTY(118) \
  EMPTY(119) \
  EMPTY(120) \
  EMPTY(121) \
  EMPTY(122) \
  EMPTY(123) \
  EMPTY(124) \
  EMPTY(125) \
  EMPTY(126) \
  EMPTY(127) \
  EMPTY(128) \
  ROW(129, R_ARM_THM_TLS_DESCSEQ, 2, 0, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x0, 0x0, PLAIN) \
  EMPTY(130) \
  EMPTY(131) \
  ROW(132, R_ARM_THM_ALU_ABS_G0_NC, 2, 16, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x0, 0x0, PLAIN) \
  ROW(133, R_ARM_THM_ALU_ABS_G1_NC, 2, 16, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x0, 0x0, PLAIN) \
  ROW(134, R_ARM_THM_ALU_ABS_G2_NC, 2, 16, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x0, 0x0, PLAIN) \
  ROW(135, R_ARM_THM_ALU_ABS_G3_NC, 2, 16, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x0, 0x0, PLAIN) \
  ROW(136, R_ARM_THM_BF16, 2, 16, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0x1f0ffe, 0x1f0ffe, PLAIN) \
  ROW(137, R_ARM_THM_BF12, 2, 12, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0x10ffe, 0x10ffe, PLAIN) \
  ROW(138, R_ARM_THM_BF18, 2, 18, 0, 0, OVERFLOW_NOT_CHECKED, true, true, false, 0x7f0ffe, 0x7f0ffe, PLAIN)

// Types 160 to 167 (indirect functions and FDPIC).
#define ARM_HOWTO_ROWS_FDPIC(ROW, EMPTY) \
  ROW(160, R_ARM_IRELATIVE, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, true, 0xffffffff, 0xffffffff, PLAIN) \
  ROW(161, R_ARM_GOTFUNCDESC, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x0, 0xffffffff, PLAIN) \
  ROW(162, R_ARM_GOTOFFFUNCDESC, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x0, 0xffffffff, PLAIN) \
  ROW(163, R_ARM_FUNCDESC, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x0, 0xffffffff, PLAIN) \
  ROW(164, R_ARM_FUNCDESC_VALUE, 4, 64, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x0, 0xffffffff, PLAIN) \
  ROW(165, R_ARM_TLS_GD32_FDPIC, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x0, 0xffffffff, PLAIN) \
  ROW(166, R_ARM_TLS_LDM32_FDPIC, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x0, 0xffffffff, PLAIN) \
  ROW(167, R_ARM_TLS_IE32_FDPIC, 4, 32, 0, 0, OVERFLOW_AS_BITFIELD, false, false, false, 0x0, 0xffffffff, PLAIN)

// Types 252 to 255, obsolete but still recognised.
#define ARM_HOWTO_ROWS_OBSOLETE(ROW, EMPTY) \
  ROW(252, R_ARM_RREL32, 0, 0, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x0, 0x0, PLAIN) \
  ROW(253, R_ARM_RABS32, 0, 0, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x0, 0x0, PLAIN) \
  ROW(254, R_ARM_RPC24, 0, 0, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x0, 0x0, PLAIN) \
  ROW(255, R_ARM_RBASE, 0, 0, 0, 0, OVERFLOW_NOT_CHECKED, false, false, false, 0x0, 0x0, PLAIN)

// The library relocation codes the ARM vectors answer, searched from the
// first row; the first row with a code wins (OXL_RELOC_ARM_PLT32 appears
// twice, with the same type).
#define ARM_CODE_MAP_ROWS(MAP) \
  MAP(OXL_RELOC_NONE, R_ARM_NONE) \
  MAP(OXL_RELOC_ARM_PCREL_BRANCH, R_ARM_PC24) \
  MAP(OXL_RELOC_ARM_PCREL_CALL, R_ARM_CALL) \
  MAP(OXL_RELOC_ARM_PCREL_JUMP, R_ARM_JUMP24) \
  MAP(OXL_RELOC_ARM_PCREL_BLX, R_ARM_XPC25) \
  MAP(OXL_RELOC_THUMB_PCREL_BLX, R_ARM_THM_XPC22) \
  MAP(OXL_RELOC_32, R_ARM_ABS32) \
  MAP(OXL_RELOC_32_PCREL, R_ARM_REL32) \
  MAP(OXL_RELOC_8, R_ARM_ABS8) \
  MAP(OXL_RELOC_16, R_ARM_ABS16) \
  MAP(OXL_RELOC_ARM_OFFSET_IMM, R_ARM_ABS12) \
  MAP(OXL_RELOC_ARM_THUMB_OFFSET, R_ARM_THM_ABS5) \
  MAP(OXL_RELOC_THUMB_PCREL_BRANCH25, R_ARM_THM_JUMP24) \
  MAP(OXL_RELOC_THUMB_PCREL_BRANCH23, R_ARM_THM_CALL) \
  MAP(OXL_RELOC_THUMB_PCREL_BRANCH12, R_ARM_THM_JUMP11) \
  MAP(OXL_RELOC_THUMB_PCREL_BRANCH20, R_ARM_THM_JUMP19) \
  MAP(OXL_RELOC_THUMB_PCREL_BRANCH9, R_ARM_THM_JUMP8) \
  MAP(OXL_RELOC_THUMB_PCREL_BRANCH7, R_ARM_THM_JUMP6) \
  MAP(OXL_RELOC_ARM_GLOB_DAT, R_ARM_GLOB_DAT) \
  MAP(OXL_RELOC_ARM_JUMP_SLOT, R_ARM_JUMP_SLOT) \
  MAP(OXL_RELOC_ARM_RELATIVE, R_ARM_RELATIVE) \
  MAP(OXL_RELOC_ARM_GOTOFF, R_ARM_GOTOFF32) \
  MAP(OXL_RELOC_ARM_GOTPC, R_ARM_GOTPC) \
  MAP(OXL_RELOC_ARM_GOT_PREL, R_ARM_GOT_PREL) \
  MAP(OXL_RELOC_ARM_GOT32, R_ARM_GOT32) \
  MAP(OXL_RELOC_ARM_PLT32, R_ARM_PLT32) \
  MAP(OXL_RELOC_ARM_TARGET1, R_ARM_TARGET1) \
  MAP(OXL_RELOC_ARM_ROSEGREL32, R_ARM_ROSEGREL32) \
  MAP(OXL_RELOC_ARM_SBREL32, R_ARM_SBREL32) \
  MAP(OXL_RELOC_ARM_PREL31, R_ARM_PREL31) \
  MAP(OXL_RELOC_ARM_TARGET2, R_ARM_TARGET2) \
  MAP(OXL_RELOC_ARM_PLT32, R_ARM_PLT32) \
  MAP(OXL_RELOC_ARM_TLS_GOTDESC, R_ARM_TLS_GOTDESC) \
  MAP(OXL_RELOC_ARM_TLS_CALL, R_ARM_TLS_CALL) \
  MAP(OXL_RELOC_ARM_THM_TLS_CALL, R_ARM_THM_TLS_CALL) \
  MAP(OXL_RELOC_ARM_TLS_DESCSEQ, R_ARM_TLS_DESCSEQ) \
  MAP(OXL_RELOC_ARM_THM_TLS_DESCSEQ, R_ARM_THM_TLS_DESCSEQ) \
  MAP(OXL_RELOC_ARM_TLS_DESC, R_ARM_TLS_DESC) \
  MAP(OXL_RELOC_ARM_TLS_GD32, R_ARM_TLS_GD32) \
  MAP(OXL_RELOC_ARM_TLS_LDO32, R_ARM_TLS_LDO32) \
  MAP(OXL_RELOC_ARM_TLS_LDM32, R_ARM_TLS_LDM32) \
  MAP(OXL_RELOC_ARM_TLS_DTPMOD32, R_ARM_TLS_DTPMOD32) \
  MAP(OXL_RELOC_ARM_TLS_DTPOFF32, R_ARM_TLS_DTPOFF32) \
  MAP(OXL_RELOC_ARM_TLS_TPOFF32, R_ARM_TLS_TPOFF32) \
  MAP(OXL_RELOC_ARM_TLS_IE32, R_ARM_TLS_IE32) \
  MAP(OXL_RELOC_ARM_TLS_LE32, R_ARM_TLS_LE32) \
  MAP(OXL_RELOC_ARM_IRELATIVE, R_ARM_IRELATIVE) \
  MAP(OXL_RELOC_ARM_GOTFUNCDESC, R_ARM_GOTFUNCDESC) \
  MAP(OXL_RELOC_ARM_GOTOFFFUNCDESC, R_ARM_GOTOFFFUNCDESC) \
  MAP(OXL_RELOC_ARM_FUNCDESC, R_ARM_FUNCDESC) \
  MAP(OXL_RELOC_ARM_FUNCDESC_VALUE, R_ARM_FUNCDESC_VALUE) \
  MAP(OXL_RELOC_ARM_TLS_GD32_FDPIC, R_ARM_TLS_GD32_FDPIC) \
  MAP(OXL_RELOC_ARM_TLS_LDM32_FDPIC, R_ARM_TLS_LDM32_FDPIC) \
  MAP(OXL_RELOC_ARM_TLS_IE32_FDPIC, R_ARM_TLS_IE32_FDPIC) \
  MAP(OXL_RELOC_VTABLE_INHERIT, R_ARM_GNU_VTINHERIT) \
  MAP(OXL_RELOC_VTABLE_ENTRY, R_ARM_GNU_VTENTRY) \
  MAP(OXL_RELOC_ARM_MOVW, R_ARM_MOVW_ABS_NC) \
  MAP(OXL_RELOC_ARM_MOVT, R_ARM_MOVT_ABS) \
  MAP(OXL_RELOC_ARM_MOVW_PCREL, R_ARM_MOVW_PREL_NC) \
  MAP(OXL_RELOC_ARM_MOVT_PCREL, R_ARM_MOVT_PREL) \
  MAP(OXL_RELOC_ARM_THUMB_MOVW, R_ARM_THM_MOVW_ABS_NC) \
  MAP(OXL_RELOC_ARM_THUMB_MOVT, R_ARM_THM_MOVT_ABS) \
  MAP(OXL_RELOC_ARM_THUMB_MOVW_PCREL, R_ARM_THM_MOVW_PREL_NC) \
  MAP(OXL_RELOC_ARM_THUMB_MOVT_PCREL, R_ARM_THM_MOVT_PREL) \
  MAP(OXL_RELOC_ARM_ALU_PC_G0_NC, R_ARM_ALU_PC_G0_NC) \
  MAP(OXL_RELOC_ARM_ALU_PC_G0, R_ARM_ALU_PC_G0) \
  MAP(OXL_RELOC_ARM_ALU_PC_G1_NC, R_ARM_ALU_PC_G1_NC) \
  MAP(OXL_RELOC_ARM_ALU_PC_G1, R_ARM_ALU_PC_G1) \
  MAP(OXL_RELOC_ARM_ALU_PC_G2, R_ARM_ALU_PC_G2) \
  MAP(OXL_RELOC_ARM_LDR_PC_G0, R_ARM_LDR_PC_G0) \
  MAP(OXL_RELOC_ARM_LDR_PC_G1, R_ARM_LDR_PC_G1) \
  MAP(OXL_RELOC_ARM_LDR_PC_G2, R_ARM_LDR_PC_G2) \
  MAP(OXL_RELOC_ARM_LDRS_PC_G0, R_ARM_LDRS_PC_G0) \
  MAP(OXL_RELOC_ARM_LDRS_PC_G1, R_ARM_LDRS_PC_G1) \
  MAP(OXL_RELOC_ARM_LDRS_PC_G2, R_ARM_LDRS_PC_G2) \
  MAP(OXL_RELOC_ARM_LDC_PC_G0, R_ARM_LDC_PC_G0) \
  MAP(OXL_RELOC_ARM_LDC_PC_G1, R_ARM_LDC_PC_G1) \
  MAP(OXL_RELOC_ARM_LDC_PC_G2, R_ARM_LDC_PC_G2) \
  MAP(OXL_RELOC_ARM_ALU_SB_G0_NC, R_ARM_ALU_SB_G0_NC) \
  MAP(OXL_RELOC_ARM_ALU_SB_G0, R_ARM_ALU_SB_G0) \
  MAP(OXL_RELOC_ARM_ALU_SB_G1_NC, R_ARM_ALU_SB_G1_NC) \
  MAP(OXL_RELOC_ARM_ALU_SB_G1, R_ARM_ALU_SB_G1) \
  MAP(OXL_RELOC_ARM_ALU_SB_G2, R_ARM_ALU_SB_G2) \
  MAP(OXL_RELOC_ARM_LDR_SB_G0, R_ARM_LDR_SB_G0) \
  MAP(OXL_RELOC_ARM_LDR_SB_G1, R_ARM_LDR_SB_G1) \
  MAP(OXL_RELOC_ARM_LDR_SB_G2, R_ARM_LDR_SB_G2) \
  MAP(OXL_RELOC_ARM_LDRS_SB_G0, R_ARM_LDRS_SB_G0) \
  MAP(OXL_RELOC_ARM_LDRS_SB_G1, R_ARM_LDRS_SB_G1) \
  MAP(OXL_RELOC_ARM_LDRS_SB_G2, R_ARM_LDRS_SB_G2) \
  MAP(OXL_RELOC_ARM_LDC_SB_G0, R_ARM_LDC_SB_G0) \
  MAP(OXL_RELOC_ARM_LDC_SB_G1, R_ARM_LDC_SB_G1) \
  MAP(OXL_RELOC_ARM_LDC_SB_G2, R_ARM_LDC_SB_G2) \
  MAP(OXL_RELOC_ARM_V4BX, R_ARM_V4BX) \
  MAP(OXL_RELOC_ARM_THUMB_ALU_ABS_G3_NC, R_ARM_THM_ALU_ABS_G3_NC) \
  MAP(OXL_RELOC_ARM_THUMB_ALU_ABS_G2_NC, R_ARM_THM_ALU_ABS_G2_NC) \
  MAP(OXL_RELOC_ARM_THUMB_ALU_ABS_G1_NC, R_ARM_THM_ALU_ABS_G1_NC) \
  MAP(OXL_RELOC_ARM_THUMB_ALU_ABS_G0_NC, R_ARM_THM_ALU_ABS_G0_NC) \
  MAP(OXL_RELOC_ARM_THUMB_BF17, R_ARM_THM_BF16) \
  MAP(OXL_RELOC_ARM_THUMB_BF13, R_ARM_THM_BF12) \
  MAP(OXL_RELOC_ARM_THUMB_BF19, R_ARM_THM_BF18)

#endif
