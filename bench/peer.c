/* The generator a user would otherwise write: standard output reopened onto
 * each file, one putchar per digit, runs counted as the digits go out. */
#include <stdio.h>

int main(void) {
  long long count, k, n, j;
  char name[32];
  if (scanf("%lld", &count) != 1) return 1;
  for (k = 1; k <= count; ++k) {
    long long zeros = 0, ones = 0, longest = 0;
    int digit = (int)(k % 2);
    snprintf(name, sizeof name, ".%lld.in", k);
    freopen(name, "w", stdout);
    if (scanf("%lld", &n) != 1) return 1;
    printf("%lld\n", n);
    for (j = 0; j < n; ++j) {
      putchar('0' + digit);
      if (digit == 0) {
        ++zeros;
        ones = 0;
        if (zeros > longest) longest = zeros;
      } else {
        ++ones;
        zeros = 0;
        if (ones > longest) longest = ones;
      }
    }
    snprintf(name, sizeof name, ".%lld.out", k);
    freopen(name, "w", stdout);
    printf("%lld\n", longest);
  }
  return 0;
}
