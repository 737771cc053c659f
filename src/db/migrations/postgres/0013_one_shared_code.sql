-- A class has at most one active class code. Keep the earliest row of each
-- class (created_at, then code) and revoke the others before the index
-- enforces it.
UPDATE invite_codes
SET revoked = TRUE, active_token = ''
WHERE kind = 'shared'
  AND revoked = FALSE
  AND ctid NOT IN (
      SELECT DISTINCT ON (group_id) ctid FROM invite_codes
      WHERE kind = 'shared' AND revoked = FALSE
      ORDER BY group_id, created_at ASC, code ASC
  );

CREATE UNIQUE INDEX IF NOT EXISTS idx_invite_codes_one_shared_per_group
    ON invite_codes (group_id) WHERE kind = 'shared' AND revoked = FALSE;
