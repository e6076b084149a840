// Stand-ins for the registered target vectors whose formats are built
// elsewhere. Each stand-in has the real vector's constants and answers
// "file in wrong format" from every probe, so detection and target lookup
// work before the format arrives. Whoever builds a real vector deletes its
// block here (one block per vector, between the rules) and defines the
// object with the same name.

#include "objlib/core/target_template.h"
#include "oxl_targets.h"
