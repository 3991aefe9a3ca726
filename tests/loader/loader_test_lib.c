/* A library for the loader tests: one symbol to find. */
int loader_test_answer(void) { return 42; }
