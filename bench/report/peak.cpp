// Runs a program and prints the peak resident size the system counted for
// its process, and how it ended: report_peak OUTPUT PROGRAM [ARG...]
//
// The program's standard output goes to OUTPUT, its input and error to
// /dev/null. The child is forked from this small program, not from a
// script's interpreter, because the count takes in what the process held
// before its exec; running /bin/true the same way shows how much that is.
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: report_peak OUTPUT PROGRAM [ARG...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("report_peak: fork");
    return 1;
  }
  if (pid == 0) {
    int none = open("/dev/null", O_RDWR);
    int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (none < 0 || out < 0) _exit(126);
    dup2(none, 0);
    dup2(out, 1);
    dup2(none, 2);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) < 0) {
    perror("report_peak: wait4");
    return 1;
  }
  int ended = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  printf("%ld %d\n", usage.ru_maxrss, ended);
  return 0;
}
