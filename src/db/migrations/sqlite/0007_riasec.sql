-- Holland code of a profession as JSON text, e.g. {"code":"RIC"}.
ALTER TABLE professions ADD COLUMN riasec TEXT;
