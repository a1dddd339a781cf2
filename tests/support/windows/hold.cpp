// The Windows tier's second program: it holds a file open as a running
// program holds its own, so that a patch meets it in use.  hold.exe PATH
// SHARING opens PATH for reading and writing, sharing it with nobody
// ("none") or for reading only ("read"), says "held" once it has it, and
// lets go when its standard input ends.  Status 1 when the file cannot be
// opened.
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const DWORD sharing = argv[2][0] == 'r' ? FILE_SHARE_READ : 0;
    HANDLE file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, sharing, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD count = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &count, nullptr);
    char key = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &key, 1, &count, nullptr) && count == 1) {
    }
    CloseHandle(file);
    return 0;
}
