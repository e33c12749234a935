# Upward includes still granted: each is debt, a lower folder that still
# knows a higher one, to be replaced by a small interface the higher one
# implements. Remove a grant together with its lines in
# tests/layers/pending_upward.txt once the include is gone; the build and the
# layer check then refuse the include again.
