-- The booth attendant's dialogue tree as JSON text.
ALTER TABLE professions ADD COLUMN dialog TEXT;
