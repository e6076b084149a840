/* The least program: its static link is mostly the C library's start-up
 * code, so its time is what each linker spends on any link at all. */
int main(void) { return 0; }
