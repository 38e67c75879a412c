// Does nothing: built once bare and once linked against the node's
// libraries, so that their start-up cost can be timed apart from the node's.
int main() { return 0; }
