// The program that compiles the headers every test program shares (see cmake/KwTests.cmake).
int main() { return 0; }
