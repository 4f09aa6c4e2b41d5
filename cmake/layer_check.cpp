// Linked with every object of one layer and the layers below it: a call into
// a layer above leaves an undefined reference, and the build fails.
int main() { return 0; }
