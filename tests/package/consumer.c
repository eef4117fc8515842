/* An outside C program that links the installed library through its C
 * interface and prints the deploy ID for the store root given as its
 * argument, or the error. */
#include <deployid/deploy_id.h>

#include <stdio.h>

int main(int argc, char **argv) {
  char id[64];
  char message[512];
  if (argc != 2) return 2;
  if (deployid_get(argv[1], id, sizeof id, message, sizeof message) != 0) {
    (void)fprintf(stderr, "%s\n", message);
    return 1;
  }
  printf("%s\n", id);
  return 0;
}
