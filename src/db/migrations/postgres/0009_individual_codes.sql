-- Individual seat codes beside the shared class code; existing codes are
-- class codes.
ALTER TABLE invite_codes ADD COLUMN IF NOT EXISTS kind TEXT NOT NULL DEFAULT 'shared';
ALTER TABLE invite_codes ADD COLUMN IF NOT EXISTS label TEXT NOT NULL DEFAULT '';
ALTER TABLE invite_codes ADD COLUMN IF NOT EXISTS bound_nickname TEXT NOT NULL DEFAULT '';
ALTER TABLE invite_codes ADD COLUMN IF NOT EXISTS bound_avatar_id TEXT NOT NULL DEFAULT '';
ALTER TABLE invite_codes ADD COLUMN IF NOT EXISTS active_token TEXT NOT NULL DEFAULT '';
