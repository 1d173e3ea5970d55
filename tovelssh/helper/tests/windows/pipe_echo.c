/*
 * A named-pipe app for the Windows helper's tests: serves one pipe, echoes
 * every byte each client sends, and ends a connection itself after echoing
 * a read that ends in "quit\n". Prints "ready" once the pipe exists.
 *
 *   tovelssh-pipe-echo \\.\pipe\NAME
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>
#include <stdio.h>
#include <stdbool.h>
#include <string.h>

/* Size of one read and also of the pipe's two buffers. */
#define BLOCK 65536

/* Owns the pipe handle from here on and closes it on both ways out. */
static DWORD WINAPI serve(void *argument)
{
    HANDLE pipe = argument;
    char *block = HeapAlloc(GetProcessHeap(), 0, BLOCK);
    if (block == NULL) {
        CloseHandle(pipe);
        return 0;
    }
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(pipe, block, BLOCK, &got, NULL) || got == 0)
            break;
        DWORD done = 0;
        /* A write may take fewer bytes than it was given, so the rest is sent from where it
           stopped. */
        while (done < got) {
            DWORD written = 0;
            if (!WriteFile(pipe, block + done, got - done, &written, NULL) || written == 0)
                goto end;
            done += written;
        }
        /* Looks at the end of this read alone: a "quit\n" split over two reads does not count. The
           length test keeps the pointer inside block. */
        if (got >= 5 && memcmp(block + got - 5, "quit\n", 5) == 0)
            break;
    }
end:
    /* Waits until the client has read the echo; disconnecting first would discard what is still in
       the pipe. */
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    HeapFree(GetProcessHeap(), 0, block);
    return 0;
}

int main(void)
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL || argc != 2) {
        fputs("usage: tovelssh-pipe-echo \\\\.\\pipe\\NAME\n", stderr);
        return 2;
    }
    bool announced = false;
    /* Each round makes a new instance, so further clients can connect while earlier ones are
       served. */
    for (;;) {
        HANDLE pipe = CreateNamedPipeW(argv[1], PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, BLOCK, BLOCK, 0, NULL);
        if (pipe == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "CreateNamedPipe failed: %lu\n", (unsigned long)GetLastError());
            return 1;
        }
        if (!announced) {
            puts("ready");
            fflush(stdout);
            announced = true;
        }
        /* A client that connects between creation and this call makes it fail with
           ERROR_PIPE_CONNECTED, which is a good connection. */
        if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) {
            CloseHandle(pipe);
            continue;
        }
        HANDLE thread = CreateThread(NULL, 0, serve, pipe, 0, NULL);
        if (thread == NULL)
            CloseHandle(pipe);
        else
            CloseHandle(thread);
    }
}
