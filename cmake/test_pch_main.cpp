// The program that carries the test programs' precompiled GoogleTest and gMock (cmake/Quil.cmake);
// it is never run.
int main() { return 0; }
