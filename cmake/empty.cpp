// Keeps the gathered library non-empty while its directories are still filling up.
