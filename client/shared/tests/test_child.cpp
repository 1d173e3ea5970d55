// Child program for the shared-code system tests; see the modes below.
int main() { return 0; }
