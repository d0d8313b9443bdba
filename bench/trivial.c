// The program that every benchmark payload starts: it exits at once, so that the
// measurements show the launcher's own cost.
int main(void) { return 0; }
